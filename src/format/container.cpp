#include "format/container.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "format/coding.h"
#include "format/digest.h"
#include "platform/memory_map.h"

namespace plom {

namespace {

constexpr size_t MAGIC_SIZE = 8;

// Where each field sits in the header; the CRC covers every byte before it.
namespace header_at {
constexpr size_t VERSION_MAJOR = 8;
constexpr size_t VERSION_MINOR = 12;
constexpr size_t MANIFEST_OFFSET = 16;
constexpr size_t DATA_OFFSET = 24;
constexpr size_t BACKUP_MANIFEST_OFFSET = 32;
constexpr size_t RESERVED_A = 40;
constexpr size_t CREATED = 48;
constexpr size_t RESERVED_B = 56;
constexpr size_t RESERVED_C = 64;
constexpr size_t CRC = 72;
}  // namespace header_at

namespace footer_at {
constexpr size_t MANIFEST_OFFSET = 8;
constexpr size_t BACKUP_MANIFEST_OFFSET = 16;
}  // namespace footer_at

}  // namespace

void Header::encode_to(std::span<uint8_t, HEADER_SIZE> out) const {
  std::memcpy(out.data(), HEADER_MAGIC, MAGIC_SIZE);
  store_u32_le(&out[header_at::VERSION_MAJOR], version_major);
  store_u32_le(&out[header_at::VERSION_MINOR], version_minor);
  store_u64_le(&out[header_at::MANIFEST_OFFSET], manifest_offset);
  store_u64_le(&out[header_at::DATA_OFFSET], data_offset);
  store_u64_le(&out[header_at::BACKUP_MANIFEST_OFFSET], backup_manifest_offset);
  store_u64_le(&out[header_at::RESERVED_A], reserved_a);
  store_u64_le(&out[header_at::CREATED], created);
  store_u64_le(&out[header_at::RESERVED_B], reserved_b);
  store_u64_le(&out[header_at::RESERVED_C], reserved_c);
  // Stored 64 bits wide: the upper half is the zero padding.
  store_u64_le(&out[header_at::CRC], crc32({out.data(), header_at::CRC}));
}

Result<Header> Header::decode_from(std::span<const uint8_t, HEADER_SIZE> in) {
  if (std::memcmp(in.data(), HEADER_MAGIC, MAGIC_SIZE) != 0) return fail(ArchiveError("Invalid PLOM magic"));
  Header header;
  header.version_major = load_u32_le(&in[header_at::VERSION_MAJOR]);
  header.version_minor = load_u32_le(&in[header_at::VERSION_MINOR]);
  header.manifest_offset = load_u64_le(&in[header_at::MANIFEST_OFFSET]);
  header.data_offset = load_u64_le(&in[header_at::DATA_OFFSET]);
  header.backup_manifest_offset = load_u64_le(&in[header_at::BACKUP_MANIFEST_OFFSET]);
  header.reserved_a = load_u64_le(&in[header_at::RESERVED_A]);
  header.created = load_u64_le(&in[header_at::CREATED]);
  header.reserved_b = load_u64_le(&in[header_at::RESERVED_B]);
  header.reserved_c = load_u64_le(&in[header_at::RESERVED_C]);
  return header;
}

void Footer::encode_to(std::span<uint8_t, FOOTER_SIZE> out) const {
  std::fill(out.begin(), out.end(), uint8_t(0));
  std::memcpy(out.data(), FOOTER_MAGIC, MAGIC_SIZE);
  store_u64_le(&out[footer_at::MANIFEST_OFFSET], manifest_offset);
  store_u64_le(&out[footer_at::BACKUP_MANIFEST_OFFSET], backup_manifest_offset);
}

Result<Footer> Footer::decode_from(std::span<const uint8_t, FOOTER_SIZE> in) {
  if (std::memcmp(in.data(), FOOTER_MAGIC, MAGIC_SIZE) != 0) return fail(ArchiveError("Invalid PLOM footer magic"));
  return Footer{load_u64_le(&in[footer_at::MANIFEST_OFFSET]), load_u64_le(&in[footer_at::BACKUP_MANIFEST_OFFSET])};
}

platform::OsStatus write_header(platform::BufferedWriter& out, const Header& header) {
  std::array<uint8_t, HEADER_SIZE> bytes{};
  header.encode_to(bytes);
  return out.write(bytes);
}

platform::OsStatus write_footer(platform::BufferedWriter& out, const Footer& footer) {
  std::array<uint8_t, FOOTER_SIZE> bytes{};
  footer.encode_to(bytes);
  return out.write(bytes);
}

Result<MappedArchive> MappedArchive::open(const std::string& path) {
  // The mapping outlives the handle, which is closed when this function returns.
  auto file = platform::File::open_read(path);
  if (!file) return fail(ArchiveError::with_os_cause("Cannot open archive: " + path, file.error()));
  auto map = platform::MemoryMap::map_whole(*file);
  if (!map) return fail(ArchiveError::with_os_cause("Failed to memory-map archive", map.error()));
  // A system that cannot tell where a file's holes are has it all stored.
  return open_bytes(ArchiveBytes(std::move(*map)), [&](uint64_t data_region) {
    auto stored = file->stored_bytes(HEADER_SIZE, HEADER_SIZE + data_region);
    return stored ? std::min(*stored, data_region) : data_region;
  });
}

namespace {

// A primary envelope outside the tail is fetched in one piece with its
// length field when the footer's backup offset puts it within what any
// archive's model may take anyway.
constexpr uint64_t GUESSED_ENVELOPE_LIMIT = MODEL_ALLOWANCE;

}  // namespace

Result<MappedArchive> MappedArchive::open(std::unique_ptr<RangeSource> source) {
  auto ends = source->fetch_ends(HEADER_SIZE, OPENING_TAIL_SIZE);
  if (!ends) return fail(ArchiveError::with_cause("Failed to read archive", ends.error().render()));
  // A tail shorter than asked for is the whole archive. A full one tells
  // nothing of where it starts: whatever the layout it shows, bytes may have
  // been added or taken before it, and only the length places it.
  std::optional<uint64_t> length = ends->length;
  if (!length && ends->tail.size() < OPENING_TAIL_SIZE) length = ends->tail.size();
  if (!length) {
    auto asked = source->length();
    if (!asked) return fail(ArchiveError::with_cause("Failed to read archive", asked.error().render()));
    length = *asked;
  }
  ArchiveBytes bytes(std::move(source), *length);
  // What came with the ends is held for opening's reads, as far as it fits
  // a length asked for afresh.
  auto hold = [&](uint64_t at, ByteBuffer held) {
    if (!held.empty() && at <= *length && held.size() <= *length - at) bytes.hold(at, std::move(held));
  };
  hold(0, std::move(ends->head));
  if (ends->tail.size() <= *length) hold(*length - ends->tail.size(), std::move(ends->tail));
  return open_bytes(std::move(bytes), [](uint64_t data_region) { return data_region; });
}

Result<MappedArchive> MappedArchive::open_bytes(ArchiveBytes opened,
                                                const std::function<uint64_t(uint64_t)>& stored_data) {
  MappedArchive archive;
  archive.bytes_ = std::move(opened);
  const ArchiveBytes& bytes = archive.bytes_;
  const uint64_t length = bytes.size();
  if (length < HEADER_SIZE) return fail(ArchiveError("File too short for PLOM header"));
  // The header and the tail, which mostly holds the footer and the whole
  // manifest, come in together.
  const uint64_t tail = std::min<uint64_t>(OPENING_TAIL_SIZE, length);
  const ByteRange opening[] = {{0, HEADER_SIZE}, {length - tail, tail}};
  bytes.will_read(opening);
  // Another process may shrink the file while it is mapped, or a source may
  // fail; every read says so instead of faulting.
  auto unreadable = [](const Status& read) {
    return fail(ArchiveError::with_cause("Failed to read archive", read.error().message()));
  };
  std::array<uint8_t, HEADER_SIZE> header_bytes;
  std::array<uint8_t, FOOTER_SIZE> footer_bytes;
  if (Status read = bytes.read(0, header_bytes); !read) return unreadable(read);
  if (Status read = bytes.read(length - FOOTER_SIZE, footer_bytes); !read) return unreadable(read);
  auto header = Header::decode_from(header_bytes);
  PLOM_FORWARD_IF_ERROR(header);
  auto footer = Footer::decode_from(footer_bytes);
  PLOM_FORWARD_IF_ERROR(footer);
  const uint64_t manifest_offset = header->manifest_offset;
  if (manifest_offset > length || length - manifest_offset < LENGTH_FIELD_SIZE) {
    return fail(ArchiveError("Manifest offset beyond file end"));
  }
  // A manifest beyond the tail comes in one piece with its length field:
  // as long as the backup's offset in the footer says, within reason, or
  // the length field alone when that says nothing sensible.
  const uint64_t backup_guess = footer->backup_manifest_offset;
  const bool sensible = backup_guess > manifest_offset && backup_guess <= length &&
                        backup_guess - manifest_offset <= GUESSED_ENVELOPE_LIMIT;
  const ByteRange primary{manifest_offset, sensible ? backup_guess - manifest_offset : LENGTH_FIELD_SIZE};
  bytes.will_read({&primary, 1});
  uint8_t length_field[LENGTH_FIELD_SIZE];
  if (Status read = bytes.read(manifest_offset, length_field); !read) return unreadable(read);
  const uint64_t envelope_length = load_u32_le(length_field);
  if (envelope_length > length - manifest_offset - LENGTH_FIELD_SIZE) {
    return fail(ArchiveError("Manifest data extends beyond file end"));
  }
  if (envelope_length == 0) return fail(ArchiveError("Empty manifest data"));
  // Unless the guess above fell short, it is held already. No more is
  // asked for at once than a manifest body may hold: decoding refuses the
  // rest, which is read as it comes, if at all.
  const ByteRange envelope{manifest_offset + LENGTH_FIELD_SIZE, envelope_length};
  const ByteRange announced{envelope.offset, std::min(envelope.length, MAX_MANIFEST_BODY_SIZE)};
  bytes.will_read({&announced, 1});
  const uint64_t data_region = manifest_offset > HEADER_SIZE ? manifest_offset - HEADER_SIZE : 0;
  auto decoded = decode_manifest_envelope(bytes, envelope, envelope_length + stored_data(data_region));
  PLOM_FORWARD_IF_ERROR(decoded);
  archive.manifest_ = std::move(*decoded);
  archive.header_ = *header;

  const Manifest& manifest = archive.manifest_;
  static_assert(MAX_MANIFEST_BODY_SIZE / MIN_FILE_ENTRY_SIZE < (uint64_t(1) << PathIndex::POSITION_BITS) - 1,
                "a manifest lists more files than the path index holds");
  archive.path_index_.build(manifest.files);
  archive.chunk_index_.build(manifest.chunks);
  archive.block_index_.build(manifest.blocks);

  return archive;
}

std::optional<size_t> MappedArchive::find_file(std::string_view path) const {
  return path_index_.find(manifest_.files, path);
}

std::optional<size_t> MappedArchive::find_chunk(uint64_t id) const { return chunk_index_.find(id); }

std::optional<size_t> MappedArchive::find_block(uint64_t id) const { return block_index_.find(id); }

}  // namespace plom
