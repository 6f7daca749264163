// The archive container: an 80-byte header, the blocks (each a 4-byte length
// and its payload), the manifest envelope twice, a 40-byte footer. Header and
// Footer hold the fixed-size records and are the one place their fields are
// laid out. Opening maps the file (or reads a RangeSource), validates it and
// decodes the manifest into a MappedArchive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/archive_bytes.h"
#include "format/error.h"
#include "format/id_index.h"
#include "format/path_index.h"
#include "format/manifest.h"
#include "format/range_source.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "platform/memory_map.h"
#include "platform/units.h"

namespace plom {

inline constexpr size_t HEADER_SIZE = 80;
inline constexpr size_t FOOTER_SIZE = 40;
inline constexpr char HEADER_MAGIC[] = "PLOM0001";
inline constexpr char FOOTER_MAGIC[] = "PLOMEND1";
inline constexpr uint32_t VERSION_MAJOR = 0;
inline constexpr uint32_t VERSION_MINOR = 1;
// Blocks and manifest envelopes are each preceded by a 4-byte length.
inline constexpr size_t LENGTH_FIELD_SIZE = 4;
inline constexpr uint64_t LENGTH_FIELD_MAX = 0xFFFFFFFFull;
// Opening a fetched archive asks for its header and this much of its end at
// once: the footer and, unless the archive holds more than a few hundred
// files, both copies of the manifest.
inline constexpr uint64_t OPENING_TAIL_SIZE = 64 * KiB;

// The 80-byte header at the start of the archive. Encoding adds the magic
// and the CRC of the bytes before it; decoding checks only the magic
// ("Invalid PLOM magic").
struct Header {
  uint32_t version_major = VERSION_MAJOR;
  uint32_t version_minor = VERSION_MINOR;
  uint64_t manifest_offset = 0;
  uint64_t data_offset = HEADER_SIZE;  // blocks start right after the header
  uint64_t backup_manifest_offset = 0;
  uint64_t reserved_a = 0;
  uint64_t created = 0;  // Unix time, in seconds
  uint64_t reserved_b = 1;
  uint64_t reserved_c = 0;

  void encode_to(std::span<uint8_t, HEADER_SIZE> out) const;
  static Result<Header> decode_from(std::span<const uint8_t, HEADER_SIZE> in);
};

// The 40-byte footer at the end of the archive; the rest of it is zero.
// Decoding checks only the magic ("Invalid PLOM footer magic"): opening
// takes the backup's offset as a guess at how much to fetch, nothing more.
struct Footer {
  uint64_t manifest_offset = 0;
  uint64_t backup_manifest_offset = 0;

  void encode_to(std::span<uint8_t, FOOTER_SIZE> out) const;
  static Result<Footer> decode_from(std::span<const uint8_t, FOOTER_SIZE> in);
};

// Write the encoded record at the writer's position.
platform::OsStatus write_header(platform::BufferedWriter& out, const Header& header);
platform::OsStatus write_footer(platform::BufferedWriter& out, const Footer& footer);

class MappedArchive {
 public:
  // Opens, maps and validates the archive; every failure comes back as an
  // ArchiveError with nothing left open. The manifest may build what an
  // archive of the bytes really stored before it allows (see
  // manifest_model_budget): the envelope's length and the data region's
  // bytes, the holes of a sparse file not counted.
  static Result<MappedArchive> open(const std::string& path);
  // The same over bytes fetched from `source`, with the same checks and
  // messages after the file's opening and mapping; the whole data region
  // counts as stored. Opening fetches the header and the archive's last
  // OPENING_TAIL_SIZE bytes together, then the manifest only when that tail
  // does not hold it. The archive's length comes with those ends (a tail
  // shorter than asked for is the whole archive), or else from the source,
  // asked once: no layout the ends show can place a full tail, since bytes
  // added or taken before it leave it as it is.
  static Result<MappedArchive> open(std::unique_ptr<RangeSource> source);

  MappedArchive(MappedArchive&&) noexcept = default;
  MappedArchive& operator=(MappedArchive&&) noexcept = default;

  const ArchiveBytes& bytes() const { return bytes_; }
  ArchiveBytes& bytes() { return bytes_; }
  const Manifest& manifest() const { return manifest_; }

  std::optional<size_t> find_file(std::string_view path) const;
  std::optional<size_t> find_chunk(uint64_t id) const;
  std::optional<size_t> find_block(uint64_t id) const;

  const Header& header() const { return header_; }

 private:
  MappedArchive() = default;
  // Validates `bytes` and decodes their manifest; `stored_data(length)`
  // tells how much of a data region of that length is really stored.
  static Result<MappedArchive> open_bytes(ArchiveBytes bytes,
                                          const std::function<uint64_t(uint64_t)>& stored_data);

  ArchiveBytes bytes_;
  Manifest manifest_;
  PathIndex path_index_;  // over manifest_.files
  IdIndex chunk_index_;
  IdIndex block_index_;
  Header header_;
};

}  // namespace plom
