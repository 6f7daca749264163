// The bytes of one opened archive. Every read of an archive's content, from
// opening to the blocks, goes through here, from one of two places: a
// read-only memory map of a local file, read through the guarded copy, or a
// RangeSource that fetches byte ranges from elsewhere. For a source, the
// ranges that readers announce (will_read) are fetched together and held
// for the reads that follow; a reader of many ranges in a known order has
// them fetched ahead in long ranges (fetch_ahead); any other read is one
// fetch of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "format/error.h"
#include "format/range_plan.h"
#include "format/range_source.h"
#include "platform/memory_map.h"

namespace plom {

// What all the plans of one archive's reader hold at once, fetched or on
// their way: three ranges of the longest kind.
inline constexpr uint64_t FETCH_AHEAD_LIMIT = 96 * MiB;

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

  // A reader that will go through many ranges of a source, in the order of
  // `needs`, has them fetched ahead, joined (join_needs), several at once,
  // so that its reads find them arrived or on their way rather than
  // fetching each. Needs held already are left out, and a plan fetches no
  // more than twice the archive. What all plans of the archive hold, the
  // bytes fetched or on their way, stays within FETCH_AHEAD_LIMIT: a range
  // starts once it fits, and a read of bytes whose range has not started,
  // or failed to come, fetches them itself. Null over a mapped file, or
  // when nothing is left to fetch. The plan must not outlive this object.
  class FetchAhead;
  std::unique_ptr<FetchAhead> fetch_ahead(std::span<const Need> needs) const;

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

class ArchiveBytes::FetchAhead {
 public:
  // Gives up the ranges on their way.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The reader needs nothing before `step` any more: the ranges whose needs
  // all come before it go, and the next ones start as they fit. Any thread
  // may call.
  void done_before(NeedStep step);

 private:
  friend class ArchiveBytes;
  friend struct ArchiveBytes::Fetched;
  struct Range;
  // Starts each of `ranges` that is not started yet.
  static void start_all(std::span<const std::shared_ptr<Range>> ranges, RangeSource& source);
  FetchAhead(Fetched& fetched, std::vector<PlannedRange> planned);

  Fetched& fetched_;
  // Guarded by the archive's lock: ranges before released_ are gone, those
  // from there to started_ on their way or arrived.
  std::vector<std::shared_ptr<Range>> ranges_;
  size_t released_ = 0;
  size_t started_ = 0;
};

}  // namespace plom
