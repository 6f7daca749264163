// The archive container: an 80-byte header, the blocks (each a 4-byte length
// and its payload), the manifest envelope twice, a 40-byte footer. Opening
// maps the file, validates it and decodes the manifest into a MappedArchive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "platform/memory_map.h"

namespace plom {

inline constexpr size_t HEADER_SIZE = 80;
inline constexpr size_t FOOTER_SIZE = 40;
inline constexpr char HEADER_MAGIC[] = "PLOM0001";
inline constexpr char FOOTER_MAGIC[] = "PLOMEND1";
inline constexpr uint32_t VERSION_MAJOR = 0;
inline constexpr uint32_t VERSION_MINOR = 1;
inline constexpr uint8_t ENVELOPE_ZSTD_FLAG = 0x01;
// Blocks and manifest envelopes are each preceded by a 4-byte length.
inline constexpr size_t LENGTH_FIELD_SIZE = 4;
inline constexpr uint64_t LENGTH_FIELD_MAX = 0xFFFFFFFFull;

// The largest manifest body the packer writes and a compressed envelope may
// decode to. A hostile envelope of a few kilobytes can otherwise expand to
// gigabytes, and the decoded model takes up to about fifteen times the
// body's size. 256 MiB of body is some four million files, more than the
// packer, which holds every payload in memory, is built for; it refuses
// larger manifests outright, so no archive it writes can reach this limit.
inline constexpr uint64_t MAX_MANIFEST_BODY_SIZE = uint64_t(1) << 28;

// Builds the 80-byte header (the clock gives `created`) and writes it at the
// writer's position.
platform::OsStatus write_header(platform::BufferedWriter& out, uint64_t manifest_offset,
                                uint64_t backup_manifest_offset);
// Writes the 40-byte footer at the writer's position.
platform::OsStatus write_footer(platform::BufferedWriter& out, uint64_t manifest_offset,
                                uint64_t backup_manifest_offset);

// Copies an envelope's body out of the mapping into `out`, decompressing it
// (consecutive zstd frames) when `compressed`; a compressed body may decode
// to at most `limit` bytes. Reads go through platform::copy_from_map, so a
// file shrunk underneath gives an error instead of a fault. Errors: "Failed
// to decompress manifest" over the zstd error name, "incomplete frame" or
// "manifest decodes to more than {limit} bytes"; "Failed to decompress
// manifest" or "Failed to read manifest" over "archive changed on disk while
// it was read".
Status load_manifest_body(std::span<const uint8_t> stored, bool compressed, uint64_t limit,
                          ByteBuffer& out);

// Id to list position, for chunks or blocks. Later duplicates win. The
// packer's ids are the positions themselves, which needs no table at all.
class IdIndex {
 public:
  template <typename Entry>
  void build(const std::vector<Entry>& entries) {
    count_ = entries.size();
    ids_are_positions_ = true;
    for (size_t i = 0; i < count_ && ids_are_positions_; ++i) ids_are_positions_ = entries[i].id == i;
    if (ids_are_positions_) return;
    by_id_.reserve(count_);
    for (size_t i = 0; i < count_; ++i) by_id_.insert_or_assign(entries[i].id, i);
  }

  std::optional<size_t> find(uint64_t id) const {
    if (ids_are_positions_) return id < count_ ? std::optional<size_t>(size_t(id)) : std::nullopt;
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }

 private:
  size_t count_ = 0;
  bool ids_are_positions_ = true;
  std::unordered_map<uint64_t, size_t> by_id_;
};

class MappedArchive {
 public:
  // Opens, maps and validates the archive; every failure comes back as an
  // ArchiveError with nothing left open.
  static Result<MappedArchive> open(const std::string& path);

  MappedArchive(MappedArchive&&) noexcept = default;
  MappedArchive& operator=(MappedArchive&&) noexcept = default;

  std::span<const uint8_t> bytes() const { return map_.bytes(); }
  const Manifest& manifest() const { return manifest_; }

  std::optional<size_t> find_file(std::string_view path) const;
  std::optional<size_t> find_chunk(uint64_t id) const;
  std::optional<size_t> find_block(uint64_t id) const;

  uint64_t manifest_offset() const { return manifest_offset_; }
  uint64_t data_offset() const { return data_offset_; }
  uint64_t backup_manifest_offset() const { return backup_manifest_offset_; }
  uint64_t reserved_a() const { return reserved_a_; }
  uint64_t created() const { return created_; }
  uint32_t version_major() const { return version_major_; }
  uint32_t version_minor() const { return version_minor_; }

 private:
  MappedArchive() = default;

  platform::MemoryMap map_;
  Manifest manifest_;
  // Keys view the paths in manifest_.files. Moving the archive moves that
  // list's storage as a whole, so the entries, and the views, stay put.
  std::unordered_map<std::string_view, size_t> path_index_;
  IdIndex chunk_index_;
  IdIndex block_index_;
  uint64_t manifest_offset_ = 0;
  uint64_t data_offset_ = 0;
  uint64_t backup_manifest_offset_ = 0;
  uint64_t reserved_a_ = 0;
  uint64_t created_ = 0;
  uint32_t version_major_ = 0;
  uint32_t version_minor_ = 0;
};

}  // namespace plom
