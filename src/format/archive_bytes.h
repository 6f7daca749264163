// The bytes of one opened archive. Every read of an archive's content, from
// opening to the blocks, goes through here: today a read-only memory map read
// through the guarded copy, so a source that fetches byte ranges from
// elsewhere would change this one place.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "platform/memory_map.h"

namespace plom {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class ArchiveBytes {
 public:
  ArchiveBytes() = default;
  explicit ArchiveBytes(platform::MemoryMap map) : map_(std::move(map)), view_(map_.bytes()) {}
  // Bytes held elsewhere, which must outlive this object.
  static ArchiveBytes viewing(std::span<const uint8_t> bytes) {
    ArchiveBytes viewed;
    viewed.view_ = bytes;
    return viewed;
  }
  ArchiveBytes(ArchiveBytes&&) noexcept = default;
  ArchiveBytes& operator=(ArchiveBytes&&) noexcept = default;

  uint64_t size() const { return view_.size(); }

  // Copies bytes [offset, offset + out.size()), which lie within size().
  // False when they are gone: the file shrank underneath.
  [[nodiscard]] bool read(uint64_t offset, std::span<uint8_t> out) const;

  // Readers name the ranges they will read next, so that they can be
  // brought in together ahead of the reads.
  void will_read(std::span<const ByteRange> ranges) const;
  // A reader that went through a range and will not soon again says so, so
  // that the archive's bytes need not stay resident in the process.
  void done_reading(ByteRange range) const;

 private:
  platform::MemoryMap map_;  // empty for a view
  std::span<const uint8_t> view_;
};

}  // namespace plom
