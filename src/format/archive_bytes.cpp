#include "format/archive_bytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <map>
#include <mutex>
#include <vector>

#include "platform/buffer.h"
#include "platform/fork.h"
#include "platform/invariant.h"
#include "platform/units.h"

namespace plom {
namespace {

// Announced ranges closer than this are fetched as one: a request costs
// more than a few kilobytes of the bytes between.
constexpr uint64_t JOIN_GAP = 4 * KiB;
// No single fetch is longer, so that a long run goes out as several that
// travel side by side.
constexpr uint64_t MAX_FETCH = 8 * MiB;
// Fetched bytes kept for later reads, beyond those of the latest hint.
constexpr uint64_t HELD_LIMIT = 16 * MiB;

}  // namespace

// One range of a plan. Started once (by the plan, or by the first reader
// that wants it first), waited for by the first reader that needs it, the
// others waiting for that one; arrived, its bytes never change, and readers
// copy from them without the lock. They go with the last reader that holds
// the range.
struct ArchiveBytes::FetchAhead::Range {
  explicit Range(PlannedRange planned) : range(planned.range), last(planned.last) {}

  bool contains(ByteRange wanted) const {
    return wanted.offset >= range.offset && wanted.offset - range.offset + wanted.length <= range.length;
  }

  void start(RangeSource& source) {
    std::lock_guard lock(arrival);
    if (state == State::planned) begin(source);
  }

  // Copies what lies at `at` into the front of `out`, waiting for it to
  // arrive; 0 when it will not (failed, or given up).
  size_t copy(uint64_t at, std::span<uint8_t> out, RangeSource& source) {
    if (!arrived.load(std::memory_order_acquire)) {
      std::lock_guard lock(arrival);
      if (state == State::planned) begin(source);
      if (state == State::on_the_way) {
        const Status came = pending->wait();
        pending.reset();
        state = came ? State::arrived : State::failed;
        failed.store(!came, std::memory_order_relaxed);
        arrived.store(bool(came), std::memory_order_release);
      }
      if (state != State::arrived) return 0;
    }
    const size_t skip = size_t(at - range.offset);
    const size_t count = std::min(out.size(), bytes.size() - skip);
    std::memcpy(out.data(), bytes.data() + skip, count);
    return count;
  }

  // No reader will start or wait for it from now on.
  void give_up() {
    std::lock_guard lock(arrival);
    pending.reset();
    if (state != State::arrived) state = State::failed;
    failed.store(state == State::failed, std::memory_order_relaxed);
  }

  const ByteRange range;
  const NeedStep last;
  std::atomic<bool> arrived{false};
  std::atomic<bool> failed{false};  // a hint: nothing will come

 private:
  enum class State { planned, on_the_way, arrived, failed };

  // Called with `arrival` held.
  void begin(RangeSource& source) {
    try {
      bytes.resize(size_t(range.length));
    } catch (const std::bad_alloc&) {
      state = State::failed;
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    const RangeRead read{range.offset, {bytes.data(), bytes.size()}};
    pending = source.start({&read, 1});
    state = State::on_the_way;
  }

  std::mutex arrival;
  State state = State::planned;  // guarded by `arrival`
  std::unique_ptr<PendingFetch> pending;
  ByteBuffer bytes;
};

struct ArchiveBytes::Fetched {
  struct Held {
    ByteBuffer bytes;
    uint64_t batch = 0;  // which will_read fetched it
  };

  Fetched(std::unique_ptr<RangeSource> from, uint64_t size)
      : source(std::move(from)), length(size), generation(platform::fork_generation()) {}

  // Called with the lock held: the held range that contains `position`.
  const std::pair<const uint64_t, Held>* holding(uint64_t position) const {
    // The nearest start at or before `position` is the one candidate looked at. A position covered
    // solely by an earlier, longer run counts as not held and is fetched.
    auto after = held.upper_bound(position);
    if (after == held.begin()) return nullptr;
    const auto& before = *std::prev(after);
    return position - before.first < before.second.bytes.size() ? &before : nullptr;
  }
  // Needs the lock too. Steps from the end of one held run to the next, so adjoining runs together
  // can cover a range.
  bool holds(ByteRange range) const {
    for (uint64_t at = range.offset; at < range.offset + range.length;) {
      const auto* found = holding(at);
      if (found == nullptr) return false;
      at = found->first + found->second.bytes.size();
    }
    return true;
  }

  // Called with the lock held: keeps `bytes` at `offset` unless a longer
  // run is held there.
  void keep(uint64_t offset, ByteBuffer bytes, uint64_t batch) {
    // A run of equal length also stays, with its old batch number, so its age does not change.
    auto [place, inserted] = held.try_emplace(offset);
    if (!inserted) {
      if (place->second.bytes.size() >= bytes.size()) return;
      held_bytes -= place->second.bytes.size();
    }
    held_bytes += bytes.size();
    place->second = Held{std::move(bytes), batch};
  }

  // Called with the lock held: a started range of a plan that holds
  // `position`, and has not failed.
  std::shared_ptr<FetchAhead::Range> ahead_holding(uint64_t position) const {
    for (const FetchAhead* plan : plans) {
      for (size_t i = plan->released_; i < plan->started_; ++i) {
        const auto& range = plan->ranges_[i];
        if (range->contains({position, 1}) && !range->failed.load(std::memory_order_relaxed)) return range;
      }
    }
    return nullptr;
  }
  bool ahead_covers(ByteRange wanted) const {
    for (const FetchAhead* plan : plans) {
      for (size_t i = plan->released_; i < plan->started_; ++i) {
        const auto& range = plan->ranges_[i];
        if (range->contains(wanted) && !range->failed.load(std::memory_order_relaxed)) return true;
      }
    }
    return false;
  }

  // Called with the lock held: the ranges that fit within the limit now,
  // each plan's in its order, counted as started.
  std::vector<std::shared_ptr<FetchAhead::Range>> ranges_to_start() {
    std::vector<std::shared_ptr<FetchAhead::Range>> starting;
    for (FetchAhead* plan : plans) {
      while (plan->started_ < plan->ranges_.size()) {
        const auto& next = plan->ranges_[plan->started_];
        if (ahead_bytes + next->range.length > FETCH_AHEAD_LIMIT) break;
        ahead_bytes += next->range.length;
        starting.push_back(next);
        ++plan->started_;
      }
    }
    return starting;
  }

  std::unique_ptr<RangeSource> source;
  uint64_t length;
  uint64_t generation;  // the process whose threads may take the lock
  mutable std::mutex mutex;
  std::map<uint64_t, Held> held;
  uint64_t held_bytes = 0;
  uint64_t batches = 0;
  std::vector<FetchAhead*> plans;  // in the order they were made
  uint64_t ahead_bytes = 0;        // of the plans' started ranges
};

namespace {

// No plan fetches more than twice what its needs hold (the gaps joined
// across cost at most as much again), nor than twice the archive of
// `length` bytes (one whose blocks send readers back and forth): past that
// the rest is read as it comes.
uint64_t plan_budget(uint64_t needed, uint64_t length) {
  return std::min(2 * needed + 1 * MiB, 2 * length + JoinLimits{}.longest);
}

}  // namespace

ArchiveBytes::ArchiveBytes() = default;
// `view_` must come from `map_`, since the parameter has been moved from by then; this relies on
// `map_` being declared first.
ArchiveBytes::ArchiveBytes(platform::MemoryMap map) : map_(std::move(map)), view_(map_.bytes()) {}

ArchiveBytes ArchiveBytes::viewing(std::span<const uint8_t> bytes) {
  ArchiveBytes viewed;
  viewed.view_ = bytes;
  return viewed;
}

ArchiveBytes::ArchiveBytes(std::unique_ptr<RangeSource> source, uint64_t length)
    : fetched_(std::make_unique<Fetched>(std::move(source), length)) {}
// Defined here because destroying or moving the `unique_ptr` needs `Fetched` to be a complete
// type.
ArchiveBytes::ArchiveBytes(ArchiveBytes&&) noexcept = default;
ArchiveBytes& ArchiveBytes::operator=(ArchiveBytes&&) noexcept = default;
ArchiveBytes::~ArchiveBytes() = default;

uint64_t ArchiveBytes::size() const { return fetched_ ? fetched_->length : view_.size(); }

Status ArchiveBytes::read(uint64_t offset, std::span<uint8_t> out) const {
  PLOM_INVARIANT(offset <= size() && out.size() <= size() - offset, "read past the archive's end");
  if (!fetched_) {
    if (platform::copy_from_map(out.data(), view_.data() + offset, out.size())) return {};
    return fail(ArchiveError::changed_on_disk());
  }
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = offset + done;
    std::shared_ptr<FetchAhead::Range> ahead;
    {
      std::lock_guard lock(fetched_->mutex);
      if (const auto* found = fetched_->holding(at)) {
        const ByteBuffer& bytes = found->second.bytes;
        const size_t skip = size_t(at - found->first);
        const size_t count = std::min(out.size() - done, bytes.size() - skip);
        std::memcpy(out.data() + done, bytes.data() + skip, count);
        done += count;
        continue;
      }
      ahead = fetched_->ahead_holding(at);
    }
    // Waited for outside the lock: other reads go on meanwhile.
    const size_t copied = ahead ? ahead->copy(at, out.subspan(done), *fetched_->source) : 0;
    if (copied == 0) break;
    done += copied;
  }
  if (done == out.size()) return {};
  const RangeRead rest{offset + done, out.subspan(done)};
  if (Status fetched = fetched_->source->fetch({&rest, 1}); !fetched) {
    return fail(ArchiveError(fetched.error().render(), ErrorKind::unreadable));
  }
  return {};
}

void ArchiveBytes::will_read(std::span<const ByteRange> ranges) const {
  const uint64_t length = size();
  auto clamped = [&](ByteRange range) {
    const uint64_t from = std::min(range.offset, length);
    return ByteRange{from, std::min(range.length, length - from)};
  };
  if (!fetched_) {
    for (const ByteRange& range : ranges) {
      const ByteRange inside = clamped(range);
      if (inside.length != 0) map_.will_need(size_t(inside.offset), size_t(inside.length));
    }
    return;
  }
  Fetched& fetched = *fetched_;
  std::vector<ByteRange> wanted;
  {
    std::lock_guard lock(fetched.mutex);
    for (const ByteRange& range : ranges) {
      const ByteRange inside = clamped(range);
      if (inside.length != 0 && !fetched.holds(inside) && !fetched.ahead_covers(inside)) wanted.push_back(inside);
    }
  }
  if (wanted.empty()) return;
  // Neighbours joined, long runs cut, so that the fetches go out side by side.
  std::sort(wanted.begin(), wanted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> fetches;
  for (const ByteRange& range : wanted) {
    const uint64_t end = range.offset + range.length;
    if (!fetches.empty()) {
      ByteRange& last = fetches.back();
      const uint64_t last_end = last.offset + last.length;
      if (range.offset <= last_end + JOIN_GAP && std::max(end, last_end) - last.offset <= MAX_FETCH) {
        last.length = std::max(end, last_end) - last.offset;
        continue;
      }
      if (end <= last_end) continue;
    }
    for (uint64_t at = range.offset; at < end; at += MAX_FETCH) {
      fetches.push_back({at, std::min(MAX_FETCH, end - at)});
    }
  }
  std::vector<ByteBuffer> buffers(fetches.size());
  std::vector<RangeRead> reads;
  reads.reserve(fetches.size());
  for (size_t i = 0; i < fetches.size(); ++i) {
    buffers[i].resize(size_t(fetches[i].length));
    reads.push_back({fetches[i].offset, {buffers[i].data(), buffers[i].size()}});
  }
  // Outside the lock: reads of bytes held already go on meanwhile.
  if (!fetched.source->fetch(reads)) return;
  std::lock_guard lock(fetched.mutex);
  const uint64_t batch = ++fetched.batches;
  for (size_t i = 0; i < fetches.size(); ++i) fetched.keep(fetches[i].offset, std::move(buffers[i]), batch);
  // The oldest go first; this call's stay, whatever their size.
  while (fetched.held_bytes > HELD_LIMIT) {
    auto oldest = std::min_element(fetched.held.begin(), fetched.held.end(), [](const auto& a, const auto& b) {
      return a.second.batch < b.second.batch;
    });
    if (oldest->second.batch == batch) break;
    fetched.held_bytes -= oldest->second.bytes.size();
    fetched.held.erase(oldest);
  }
}

std::unique_ptr<ArchiveBytes::FetchAhead> ArchiveBytes::fetch_ahead(std::span<const Need> needs) const {
  if (!fetched_) return nullptr;
  Fetched& fetched = *fetched_;
  std::vector<Need> wanted;
  uint64_t needed = 0;
  {
    std::lock_guard lock(fetched.mutex);
    for (const Need& need : needs) {
      const uint64_t from = std::min(need.range.offset, fetched.length);
      const ByteRange inside{from, std::min(need.range.length, fetched.length - from)};
      if (inside.length != 0 && !fetched.holds(inside) && !fetched.ahead_covers(inside)) {
        wanted.push_back({inside, need.last});
        needed += inside.length;
      }
    }
  }
  std::vector<PlannedRange> planned = join_needs(wanted);
  uint64_t planned_bytes = 0;
  for (size_t i = 0; i < planned.size(); ++i) {
    planned_bytes += planned[i].range.length;
    if (planned_bytes > plan_budget(needed, fetched.length)) {
      planned.resize(i);
      break;
    }
  }
  if (planned.empty()) return nullptr;
  std::unique_ptr<FetchAhead> plan(new FetchAhead(fetched, std::move(planned)));
  std::vector<std::shared_ptr<FetchAhead::Range>> starting;
  {
    std::lock_guard lock(fetched.mutex);
    fetched.plans.push_back(plan.get());
    starting = fetched.ranges_to_start();
  }
  FetchAhead::start_all(starting, *fetched.source);
  return plan;
}

ArchiveBytes::FetchAhead::FetchAhead(Fetched& fetched, std::vector<PlannedRange> planned) : fetched_(fetched) {
  ranges_.reserve(planned.size());
  for (const PlannedRange& range : planned) ranges_.push_back(std::make_shared<Range>(range));
}

ArchiveBytes::FetchAhead::~FetchAhead() {
  std::vector<std::shared_ptr<Range>> gone;
  std::vector<std::shared_ptr<Range>> starting;
  {
    std::lock_guard lock(fetched_.mutex);
    std::erase(fetched_.plans, this);
    for (size_t i = released_; i < started_; ++i) {
      fetched_.ahead_bytes -= ranges_[i]->range.length;
      gone.push_back(std::move(ranges_[i]));
    }
    starting = fetched_.ranges_to_start();
  }
  for (const auto& range : gone) range->give_up();
  start_all(starting, *fetched_.source);
}

void ArchiveBytes::FetchAhead::done_before(NeedStep step) {
  std::vector<std::shared_ptr<Range>> gone;
  std::vector<std::shared_ptr<Range>> starting;
  {
    std::lock_guard lock(fetched_.mutex);
    for (; released_ < ranges_.size() && ranges_[released_]->last < step; ++released_) {
      if (released_ < started_) {
        fetched_.ahead_bytes -= ranges_[released_]->range.length;
        gone.push_back(std::move(ranges_[released_]));
      } else {
        ranges_[released_].reset();  // passed before it started
      }
    }
    started_ = std::max(started_, released_);
    if (gone.empty()) return;
    starting = fetched_.ranges_to_start();
  }
  for (const auto& range : gone) range->give_up();
  start_all(starting, *fetched_.source);
}

void ArchiveBytes::done_with(std::span<const ByteRange> ranges) const {
  if (!fetched_) {
    for (const ByteRange& range : ranges) {
      if (range.offset < size()) map_.release(size_t(range.offset), size_t(std::min(range.length, size() - range.offset)));
    }
    return;
  }
  std::lock_guard lock(fetched_->mutex);
  auto& held = fetched_->held;
  for (const ByteRange& range : ranges) {
    // Runs go whole or not at all. For {100, 100}, a run from 90 to 120 is skipped, 120 to 150 is
    // erased, and 180 to 220 ends the walk because it reaches past 200.
    for (auto it = held.lower_bound(range.offset); it != held.end() && it->first < range.offset + range.length;) {
      if (it->first + it->second.bytes.size() > range.offset + range.length) break;
      fetched_->held_bytes -= it->second.bytes.size();
      it = held.erase(it);
    }
  }
}

void ArchiveBytes::hold(uint64_t offset, ByteBuffer bytes) {
  PLOM_INVARIANT(fetched_ && offset <= size() && bytes.size() <= size() - offset, "held bytes outside the archive");
  std::lock_guard lock(fetched_->mutex);
  // Batch 0 is below that of any hint, which makes these runs the first to be dropped.
  fetched_->keep(offset, std::move(bytes), 0);
}

void ArchiveBytes::FetchAhead::start_all(std::span<const std::shared_ptr<Range>> ranges, RangeSource& source) {
  for (const auto& range : ranges) range->start(source);
}

void ArchiveBytes::renew_after_fork() {
  // Renewed once per process: the readers in this one use what is here.
  if (!fetched_ || fetched_->generation == platform::fork_generation()) return;
  auto fresh = std::make_unique<Fetched>(std::move(fetched_->source), fetched_->length);
  // Its lock may be held for good; its memory stays shared with the parent.
  (void)fetched_.release();
  fetched_ = std::move(fresh);
}

}  // namespace plom
