#include "format/container.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "format/coding.h"
#include "format/digest.h"
#include "platform/clock.h"

namespace plom {

namespace {

constexpr size_t MAGIC_SIZE = 8;
constexpr uint64_t RESERVED_B = 1;
// Bytes of the header the CRC covers: everything before the CRC itself.
constexpr size_t HEADER_CRC_OFFSET = 72;
// Compressed manifest bytes are copied out of the mapping this many at a time.
constexpr size_t COMPRESSED_PIECE = size_t(1) << 17;
// First output capacity when decompressing a manifest; it doubles from there.
constexpr size_t INITIAL_MANIFEST_CAPACITY = size_t(1) << 16;

ArchiveError changed_on_disk(const char* message) {
  return ArchiveError::with_cause(message, "archive changed on disk while it was read");
}

Status decompress_manifest_body(std::span<const uint8_t> stored, uint64_t limit, ByteBuffer& out) {
  auto failure = [](std::string cause) {
    return fail(ArchiveError::with_cause("Failed to decompress manifest", std::move(cause)));
  };
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) throw std::bad_alloc();
  std::unique_ptr<uint8_t[]> piece(new uint8_t[std::min(stored.size(), COMPRESSED_PIECE)]);
  // The output grows only as decoded bytes arrive, and never past one byte
  // beyond the limit: that byte is what shows the body to be too large.
  const uint64_t ceiling = limit + 1;
  out.clear();
  size_t hint = 0;  // zstd says 0 once every frame so far is complete and flushed
  for (size_t offset = 0; offset < stored.size();) {
    size_t count = std::min(stored.size() - offset, COMPRESSED_PIECE);
    if (!platform::copy_from_map(piece.get(), stored.data() + offset, count)) {
      return fail(changed_on_disk("Failed to decompress manifest"));
    }
    offset += count;
    ZSTD_inBuffer input{piece.get(), count, 0};
    bool output_full = false;
    do {
      if (out.size() == out.capacity()) {
        out.reserve(size_t(std::min<uint64_t>(
            ceiling, std::max<uint64_t>(2 * uint64_t(out.capacity()), INITIAL_MANIFEST_CAPACITY))));
      }
      ZSTD_outBuffer output{out.data() + out.size(), out.capacity() - out.size(), 0};
      hint = ZSTD_decompressStream(context.get(), &output, &input);
      if (ZSTD_isError(hint)) return failure(ZSTD_getErrorName(hint));
      out.resize(out.size() + output.pos);
      if (out.size() > limit) {
        return failure("manifest decodes to more than " + std::to_string(limit) + " bytes");
      }
      output_full = output.pos == output.size;
    } while (input.pos < input.size || (output_full && hint != 0));
  }
  if (hint != 0) return failure("incomplete frame");
  return {};
}

}  // namespace

platform::OsStatus write_header(platform::BufferedWriter& out, uint64_t manifest_offset,
                                uint64_t backup_manifest_offset) {
  std::array<uint8_t, HEADER_SIZE> header{};
  std::memcpy(header.data(), HEADER_MAGIC, MAGIC_SIZE);
  store_u32_le(&header[8], VERSION_MAJOR);
  store_u32_le(&header[12], VERSION_MINOR);
  store_u64_le(&header[16], manifest_offset);
  store_u64_le(&header[24], HEADER_SIZE);  // data_offset: blocks start right after
  store_u64_le(&header[32], backup_manifest_offset);
  store_u64_le(&header[40], 0);  // reserved_a
  store_u64_le(&header[48], platform::unix_time_seconds());
  store_u64_le(&header[56], RESERVED_B);
  store_u64_le(&header[64], 0);  // reserved_c
  // Stored 64 bits wide: the upper half is the zero padding.
  store_u64_le(&header[HEADER_CRC_OFFSET], crc32({header.data(), HEADER_CRC_OFFSET}));
  return out.write(header);
}

platform::OsStatus write_footer(platform::BufferedWriter& out, uint64_t manifest_offset,
                                uint64_t backup_manifest_offset) {
  std::array<uint8_t, FOOTER_SIZE> footer{};
  std::memcpy(footer.data(), FOOTER_MAGIC, MAGIC_SIZE);
  store_u64_le(&footer[8], manifest_offset);
  store_u64_le(&footer[16], backup_manifest_offset);
  return out.write(footer);
}

Status load_manifest_body(std::span<const uint8_t> stored, bool compressed, uint64_t limit,
                          ByteBuffer& out) {
  if (compressed) return decompress_manifest_body(stored, limit, out);
  out.resize(stored.size());
  // An empty body has no memory behind it to copy from or to.
  if (!stored.empty() && !platform::copy_from_map(out.data(), stored.data(), stored.size())) {
    return fail(changed_on_disk("Failed to read manifest"));
  }
  return {};
}

Result<MappedArchive> MappedArchive::open(const std::string& path) {
  MappedArchive archive;
  {
    // The mapping outlives the handle, which is closed at the end of this scope.
    auto file = platform::File::open_read(path);
    if (!file) return fail(ArchiveError::with_os_cause("Cannot open archive: " + path, file.error()));
    auto map = platform::MemoryMap::map_whole(*file);
    if (!map) return fail(ArchiveError::with_os_cause("Failed to memory-map archive", map.error()));
    archive.map_ = std::move(*map);
  }
  const std::span<const uint8_t> bytes = archive.map_.bytes();
  const size_t length = bytes.size();
  if (length < HEADER_SIZE) return fail(ArchiveError("File too short for PLOM header"));
  if (std::memcmp(bytes.data(), HEADER_MAGIC, MAGIC_SIZE) != 0) {
    return fail(ArchiveError("Invalid PLOM magic"));
  }
  if (std::memcmp(bytes.data() + length - FOOTER_SIZE, FOOTER_MAGIC, MAGIC_SIZE) != 0) {
    return fail(ArchiveError("Invalid PLOM footer magic"));
  }
  const uint64_t manifest_offset = load_u64_le(&bytes[16]);
  if (manifest_offset > length || length - manifest_offset < LENGTH_FIELD_SIZE) {
    return fail(ArchiveError("Manifest offset beyond file end"));
  }
  const uint64_t envelope_length = load_u32_le(&bytes[manifest_offset]);
  if (envelope_length > length - manifest_offset - LENGTH_FIELD_SIZE) {
    return fail(ArchiveError("Manifest data extends beyond file end"));
  }
  if (envelope_length == 0) return fail(ArchiveError("Empty manifest data"));
  const size_t flags_at = size_t(manifest_offset) + LENGTH_FIELD_SIZE;
  const bool compressed = (bytes[flags_at] & ENVELOPE_ZSTD_FLAG) != 0;
  {
    ByteBuffer body;
    auto loaded = load_manifest_body(bytes.subspan(flags_at + 1, size_t(envelope_length) - 1),
                                     compressed, MAX_MANIFEST_BODY_SIZE, body);
    if (!loaded) return fail(std::move(loaded).error());
    auto manifest = decode_manifest(body.span());
    if (!manifest) return fail(std::move(manifest).error());
    archive.manifest_ = std::move(*manifest);
  }

  const Manifest& manifest = archive.manifest_;
  // Later duplicates replace earlier ones.
  archive.path_index_.reserve(manifest.files.size());
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    archive.path_index_.insert_or_assign(manifest.files[i].path, i);
  }
  archive.chunk_index_.reserve(manifest.chunks.size());
  for (size_t i = 0; i < manifest.chunks.size(); ++i) {
    archive.chunk_index_.insert_or_assign(manifest.chunks[i].id, i);
  }
  archive.block_index_.reserve(manifest.blocks.size());
  for (size_t i = 0; i < manifest.blocks.size(); ++i) {
    archive.block_index_.insert_or_assign(manifest.blocks[i].id, i);
  }

  archive.version_major_ = load_u32_le(&bytes[8]);
  archive.version_minor_ = load_u32_le(&bytes[12]);
  archive.manifest_offset_ = manifest_offset;
  archive.data_offset_ = load_u64_le(&bytes[24]);
  archive.backup_manifest_offset_ = load_u64_le(&bytes[32]);
  archive.reserved_a_ = load_u64_le(&bytes[40]);
  archive.created_ = load_u64_le(&bytes[48]);
  return archive;
}

std::optional<size_t> MappedArchive::find_file(std::string_view path) const {
  auto it = path_index_.find(path);
  if (it == path_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> MappedArchive::find_chunk(uint64_t id) const {
  auto it = chunk_index_.find(id);
  if (it == chunk_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> MappedArchive::find_block(uint64_t id) const {
  auto it = block_index_.find(id);
  if (it == block_index_.end()) return std::nullopt;
  return it->second;
}

}  // namespace plom
