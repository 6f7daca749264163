// The bytes of one opened archive. Every read of an archive's content, from
// opening to the blocks, goes through here, from one of two places: a
// read-only memory map of a local file, read through the guarded copy, or a
// RangeSource that fetches byte ranges from elsewhere. For a source, the
// ranges that readers announce (will_read) are fetched together and held
// for the reads that follow; any other read is one fetch of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "format/error.h"
#include "format/range_source.h"
#include "platform/memory_map.h"

namespace plom {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class ArchiveBytes {
 public:
  ArchiveBytes();
  explicit ArchiveBytes(platform::MemoryMap map);
  // The archive of `length` bytes in `source`.
  ArchiveBytes(std::unique_ptr<RangeSource> source, uint64_t length);
  // Bytes held elsewhere, which must outlive this object.
  static ArchiveBytes viewing(std::span<const uint8_t> bytes);
  ArchiveBytes(ArchiveBytes&&) noexcept;
  ArchiveBytes& operator=(ArchiveBytes&&) noexcept;
  ~ArchiveBytes();

  uint64_t size() const;
  // Whether the bytes are fetched from a source rather than mapped.
  bool fetched() const { return fetched_ != nullptr; }

  // Copies bytes [offset, offset + out.size()), which lie within size().
  // Fails when they cannot be had, with an error of kind unreadable: a
  // mapped file shrank underneath (ArchiveError::changed_on_disk()), or the
  // source failed (its error's text).
  [[nodiscard]] Status read(uint64_t offset, std::span<uint8_t> out) const;

  // Readers name the ranges they will read next, so that they can be
  // brought in together ahead of the reads: a hint to the map; from a
  // source, one fetch of every range not held yet (neighbours joined),
  // kept for the reads while the held bytes stay within a bound (beyond
  // it the oldest go, never those of this call). A failed fetch is left
  // for the reads to meet.
  void will_read(std::span<const ByteRange> ranges) const;
  // Readers name the ranges they are done with: the map's pages there leave
  // the resident set; the held bytes of a source that lie inside go.
  void done_with(std::span<const ByteRange> ranges) const;

  // Bytes [offset, offset + bytes.size()) of a source, fetched already, held
  // for the reads like those of a hint (the first to go beyond the bound).
  void hold(uint64_t offset, ByteBuffer bytes);

  // In a forked child, the first time there: forgets the held ranges, whose
  // lock a thread of the parent may have held at the fork, without touching
  // them. Anywhere else it does nothing, so that every holder of the bytes
  // (an Archive, each of its streams) may call it before its first read in
  // a process, with readers of this process already at work.
  void renew_after_fork();

 private:
  struct Fetched;

  platform::MemoryMap map_;  // empty for a view or a source
  std::span<const uint8_t> view_;
  std::unique_ptr<Fetched> fetched_;
};

}  // namespace plom
