#include "format/container.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "format/coding.h"
#include "format/digest.h"
#include "format/zstd_stream.h"
#include "platform/clock.h"
#include "platform/memory_map.h"

namespace plom {

namespace {

constexpr size_t MAGIC_SIZE = 8;
constexpr uint64_t RESERVED_B = 1;
// Bytes of the header the CRC covers: everything before the CRC itself.
constexpr size_t HEADER_CRC_OFFSET = 72;
// First output capacity when decompressing a manifest; it grows from there.
constexpr size_t INITIAL_MANIFEST_CAPACITY = size_t(1) << 16;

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
  // An empty stream decodes to an empty body, which the decoder then refuses.
  if (compressed && !stored.empty()) {
    ZstdStreamDecoder decoder;
    auto decoded = decoder.decode(stored, limit, limit, INITIAL_MANIFEST_CAPACITY, "manifest", out);
    if (decoded) return {};
    std::string cause = decoded.error().changed_on_disk ? CHANGED_ON_DISK : decoded.error().cause;
    return fail(ArchiveError::with_cause("Failed to decompress manifest", std::move(cause)));
  }
  out.resize(stored.size());
  if (!platform::copy_from_map(out.data(), stored.data(), stored.size())) {
    return fail(ArchiveError::with_cause("Failed to read manifest", CHANGED_ON_DISK));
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
  // Another process may shrink the file while it is mapped, so every read of
  // the map goes through the guarded copy.
  auto changed_on_disk = [] { return fail(ArchiveError::with_cause("Failed to read archive", CHANGED_ON_DISK)); };
  std::array<uint8_t, HEADER_SIZE> header;
  std::array<uint8_t, MAGIC_SIZE> footer_magic;
  if (!platform::copy_from_map(header.data(), bytes.data(), HEADER_SIZE) ||
      !platform::copy_from_map(footer_magic.data(), bytes.data() + length - FOOTER_SIZE, MAGIC_SIZE)) {
    return changed_on_disk();
  }
  if (std::memcmp(header.data(), HEADER_MAGIC, MAGIC_SIZE) != 0) {
    return fail(ArchiveError("Invalid PLOM magic"));
  }
  if (std::memcmp(footer_magic.data(), FOOTER_MAGIC, MAGIC_SIZE) != 0) {
    return fail(ArchiveError("Invalid PLOM footer magic"));
  }
  const uint64_t manifest_offset = load_u64_le(&header[16]);
  if (manifest_offset > length || length - manifest_offset < LENGTH_FIELD_SIZE) {
    return fail(ArchiveError("Manifest offset beyond file end"));
  }
  uint8_t length_field[LENGTH_FIELD_SIZE];
  if (!platform::copy_from_map(length_field, bytes.data() + manifest_offset, LENGTH_FIELD_SIZE)) {
    return changed_on_disk();
  }
  const uint64_t envelope_length = load_u32_le(length_field);
  if (envelope_length > length - manifest_offset - LENGTH_FIELD_SIZE) {
    return fail(ArchiveError("Manifest data extends beyond file end"));
  }
  if (envelope_length == 0) return fail(ArchiveError("Empty manifest data"));
  const size_t flags_at = size_t(manifest_offset) + LENGTH_FIELD_SIZE;
  uint8_t flags;
  if (!platform::copy_from_map(&flags, bytes.data() + flags_at, 1)) return changed_on_disk();
  const bool compressed = (flags & ENVELOPE_ZSTD_FLAG) != 0;
  {
    ByteBuffer body;
    // The body is transient, but a small archive must not expand into a
    // large one any more than its model may.
    const uint64_t body_limit = std::min(MAX_MANIFEST_BODY_SIZE, manifest_model_budget(length));
    auto loaded = load_manifest_body(bytes.subspan(flags_at + 1, size_t(envelope_length) - 1),
                                     compressed, body_limit, body);
    if (!loaded) return fail(std::move(loaded).error());
    auto manifest = decode_manifest(body.span(), length);
    if (!manifest) return fail(std::move(manifest).error());
    archive.manifest_ = std::move(*manifest);
  }

  const Manifest& manifest = archive.manifest_;
  // Later duplicates replace earlier ones.
  archive.path_index_.reserve(manifest.files.size());
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    archive.path_index_.insert_or_assign(manifest.files[i].path, i);
  }
  archive.chunk_index_.build(manifest.chunks);
  archive.block_index_.build(manifest.blocks);

  archive.version_major_ = load_u32_le(&header[8]);
  archive.version_minor_ = load_u32_le(&header[12]);
  archive.manifest_offset_ = manifest_offset;
  archive.data_offset_ = load_u64_le(&header[24]);
  archive.backup_manifest_offset_ = load_u64_le(&header[32]);
  archive.reserved_a_ = load_u64_le(&header[40]);
  archive.created_ = load_u64_le(&header[48]);
  return archive;
}

std::optional<size_t> MappedArchive::find_file(std::string_view path) const {
  auto it = path_index_.find(path);
  if (it == path_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> MappedArchive::find_chunk(uint64_t id) const { return chunk_index_.find(id); }

std::optional<size_t> MappedArchive::find_block(uint64_t id) const { return block_index_.find(id); }

}  // namespace plom
