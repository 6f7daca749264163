// Opens the input as an archive twice, mapped from a file and through a
// RangeSource that serves the same bytes, and stops on any difference in
// what the two give: the error of opening, the listing, the summary, and
// every file read whole and as a stream.
//
// The inputs are small, the tail that opening fetches is not: each input is
// tried as it is and grown by zero bytes, more than the tail holds, once
// with the offsets in the header and the footer that lie past them moved
// with them, keeping the layout, and once moved a few bytes further, so
// that the layout is out. The header's reserved_c field, which readers
// ignore, says how:
//   bit 0       the source tells the length with the ends (else, as a
//               server answering a suffix, it tells it only when asked, and
//               its tail is short only when the archive is)
//   bits 3-7    how far out the layout is, read as a signed number (0
//               counts as 1)
//   bits 8-23   how many bytes to insert beyond the tail's size
//   bits 32-63  where; 0 or past the input's end: at the manifest offset
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "format/coding.h"
#include "format/container.h"
#include "format/digest.h"
#include "format/range_source.h"
#include "fuzz_input.h"
#include "read/block_cache.h"
#include "read/file_reader.h"
#include "read/listing.h"
#include "read/read_file.h"

namespace {

constexpr size_t CONTROL_AT = 64;  // the header's reserved_c
constexpr size_t MANIFEST_OFFSET_AT = 16;
constexpr size_t BACKUP_OFFSET_AT = 32;
constexpr size_t FOOTER_MANIFEST_OFFSET_AT = 8;
constexpr size_t FOOTER_BACKUP_OFFSET_AT = 16;

// The archive's bytes in memory, answering as a server would; any thread
// may fetch.
class MemorySource : public plom::RangeSource {
 public:
  MemorySource(const std::vector<uint8_t>& bytes, bool length_with_ends)
      : bytes_(bytes), length_with_ends_(length_with_ends) {}

  plom::Result<plom::SourceEnds> fetch_ends(uint64_t head, uint64_t tail) override {
    plom::SourceEnds ends;
    ends.head.append(bytes_.data(), size_t(std::min<uint64_t>(head, bytes_.size())));
    const size_t kept = size_t(std::min<uint64_t>(tail, bytes_.size()));
    ends.tail.append(bytes_.data() + bytes_.size() - kept, kept);
    if (length_with_ends_) ends.length = bytes_.size();
    return ends;
  }
  plom::Result<uint64_t> length() override { return uint64_t(bytes_.size()); }
  plom::Status fetch(std::span<const plom::RangeRead> reads) override {
    for (const plom::RangeRead& read : reads) {
      if (read.offset > bytes_.size() || read.out.size() > bytes_.size() - read.offset) {
        std::fprintf(stderr, "fetch of %zu bytes at %llu past the end of %zu\n", read.out.size(),
                     static_cast<unsigned long long>(read.offset), bytes_.size());
        std::abort();
      }
      std::memcpy(read.out.data(), bytes_.data() + read.offset, read.out.size());
    }
    return {};
  }

 private:
  const std::vector<uint8_t>& bytes_;
  bool length_with_ends_;
};

// Moves an offset field past `at` by `by` (wrapping, as the field would).
void shift_field(std::vector<uint8_t>& bytes, size_t field, uint64_t at, uint64_t by) {
  const uint64_t value = plom::load_u64_le(&bytes[field]);
  if (value >= at) plom::store_u64_le(&bytes[field], value + by);
}

// The input grown as its control field says, its offsets past the inserted
// bytes moved `out_by` bytes further than they.
std::vector<uint8_t> grown(const uint8_t* data, size_t size, uint64_t control, int64_t out_by) {
  std::vector<uint8_t> bytes(data, data + size);
  const uint64_t count = plom::OPENING_TAIL_SIZE + ((control >> 8) & 0xFFFF);
  const uint64_t moved = count + uint64_t(out_by);
  uint64_t at = control >> 32;
  if (at == 0 || at > size) at = std::min<uint64_t>(plom::load_u64_le(&bytes[MANIFEST_OFFSET_AT]), size);
  at = std::max<uint64_t>(at, plom::HEADER_SIZE);
  shift_field(bytes, MANIFEST_OFFSET_AT, at, moved);
  shift_field(bytes, BACKUP_OFFSET_AT, at, moved);
  if (size - at >= plom::FOOTER_SIZE) {
    const size_t footer = size - plom::FOOTER_SIZE;
    shift_field(bytes, footer + FOOTER_MANIFEST_OFFSET_AT, at, moved);
    shift_field(bytes, footer + FOOTER_BACKUP_OFFSET_AT, at, moved);
  }
  bytes.insert(bytes.begin() + ptrdiff_t(at), size_t(count), uint8_t(0));
  return bytes;
}

std::string text(const plom::ByteBuffer& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Everything a reader gets from the opened archive, as one text.
std::string answers(const plom::Result<plom::MappedArchive>& opened) {
  if (!opened) return "open: " + opened.error().render();
  const plom::MappedArchive& archive = *opened;
  const plom::ArchiveInfo info = plom::archive_info(archive, archive.bytes().size());
  std::string out = "info: " + std::to_string(info.files) + " " + std::to_string(info.blocks) + " " +
                    std::to_string(info.chunks) + " " + info.version + " " + std::to_string(info.created) +
                    " " + std::to_string(info.total_size) + " " + std::to_string(info.compressed_size) + "\n";
  plom::BlockCache cache(plom::BlockCache::LAST_BLOCK_ONLY);
  std::vector<uint8_t> piece(4096);
  for (const plom::FileListing& file : plom::list_files(archive)) {
    const std::string path(file.path);
    out += path + " " + std::to_string(file.size) + " " + plom::hex_encode(file.sha256) + "\n";
    plom::ByteBuffer content;
    auto entry = plom::find_file_entry(archive, path);
    const plom::Status read = entry ? plom::read_file(archive, **entry, cache, content, {2})
                                    : plom::Status(plom::fail(entry.error()));
    out += read ? "read: " + text(content) : "read error: " + read.error().render();
    out += "\n";
    auto reader = plom::FileReader::open(archive, path, cache, {2});
    if (!reader) {
      out += "stream error: " + reader.error().render() + "\n";
      continue;
    }
    std::string streamed;
    for (;;) {
      auto got = (*reader)->read(piece);
      if (!got) {
        streamed += " error: " + got.error().render();
        break;
      }
      if (*got == 0) break;
      streamed.append(reinterpret_cast<const char*>(piece.data()), *got);
    }
    out += "stream: " + streamed + "\n";
  }
  return out;
}

// Whether the two ways of opening an archive answered alike, line by line.
// A mapped archive reads one small file from its own frame where its block
// is a run of them, while a fetched one decodes the block whole: so where
// the whole block fails to decode fetched, the file's own frame may read
// mapped (proved by its digest), or fail otherwise (its digest's mismatch).
bool alike(const std::string& mapped, const std::string& fetched) {
  std::istringstream mapped_lines(mapped), fetched_lines(fetched);
  std::string from_map, from_source;
  for (;;) {
    const bool more_mapped = bool(std::getline(mapped_lines, from_map));
    const bool more_fetched = bool(std::getline(fetched_lines, from_source));
    if (more_mapped != more_fetched) return false;
    if (!more_mapped) return true;
    if (from_map == from_source) continue;
    const bool same_reader = (from_map.starts_with("read") && from_source.starts_with("read")) ||
                             (from_map.starts_with("stream: ") && from_source.starts_with("stream: "));
    if (same_reader && from_source.find("error: Failed to decompress block") != std::string::npos) continue;
    return false;
  }
}

// Stops the run when the two ways of opening `bytes` give different answers.
void compare(const std::vector<uint8_t>& bytes, bool length_with_ends) {
  const std::string path = plom::fuzz::write_archive(bytes.data(), bytes.size());
  const std::string mapped = answers(plom::MappedArchive::open(path));
  auto source = std::make_unique<MemorySource>(bytes, length_with_ends);
  const std::string fetched = answers(plom::MappedArchive::open(std::move(source)));
  if (!alike(mapped, fetched)) {
    std::fprintf(stderr, "an archive of %zu bytes gives through a source:\n%.2000s\nand mapped:\n%.2000s\n",
                 bytes.size(), fetched.c_str(), mapped.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < plom::HEADER_SIZE) {
    compare(std::vector<uint8_t>(data, data + size), false);
    return 0;
  }
  const uint64_t control = plom::load_u64_le(data + CONTROL_AT);
  const bool length_with_ends = control & 1;
  const int64_t out_by = int64_t((control >> 3) & 31) - ((control >> 3) & 16 ? 32 : 0);
  compare(std::vector<uint8_t>(data, data + size), length_with_ends);
  compare(grown(data, size, control, 0), length_with_ends);
  compare(grown(data, size, control, out_by == 0 ? 1 : out_by), length_with_ends);
  return 0;
}
