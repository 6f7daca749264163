#include "read/file_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/invariant.h"
#include "platform/units.h"
#include "read/block_needs.h"
#include "read/read_file.h"

namespace plom {
namespace {

// Content decoded ahead in runs of about this much, cut at chunk boundaries
// (a "store" chunk longer than this is cut inside it; a "zstd" chunk, at
// most TRUSTED_BLOCK_SIZE, is kept whole, and so are the file's chunks next
// to it in its block up to that size, so that the block is decoded once).
constexpr uint64_t SEGMENT_SIZE = 1 * MiB;
// Runs decoded ahead of the one being read: two per thread, and never more
// than a few, so that a stream's memory stays a few blocks on any machine.
constexpr size_t SEGMENTS_AHEAD_PER_THREAD = 2;
constexpr size_t MAX_SEGMENTS_AHEAD = 8;

}  // namespace

Result<std::unique_ptr<FileReader>> FileReader::open(const MappedArchive& archive,
                                                     std::string_view path, BlockCache& cache,
                                                     const RunOptions& options,
                                                     BlockChecksums checksums) {
  auto entry = find_file_entry(archive, path);
  PLOM_FORWARD_IF_ERROR(entry);
  return open(archive, **entry, cache, options, checksums);
}

std::unique_ptr<FileReader> FileReader::open(const MappedArchive& archive, const FileEntry& entry,
                                             BlockCache& cache, const RunOptions& options,
                                             BlockChecksums checksums, std::optional<InPlan> in_plan) {
  // Fetched ahead before the plan is made, so that the length prefixes it
  // reads come with the blocks.
  auto fetched_ahead = in_plan ? nullptr : fetch_entry_ahead(archive, entry, 0);
  return std::unique_ptr<FileReader>(new FileReader(archive, FilePlan::make(archive, entry), cache, options,
                                                    checksums, std::move(fetched_ahead), in_plan));
}

FileReader::FileReader(const MappedArchive& archive, FilePlan plan, BlockCache& cache, const RunOptions& options,
                       BlockChecksums checksums, std::unique_ptr<ArchiveBytes::FetchAhead> fetched_ahead,
                       std::optional<InPlan> in_plan)
    : archive_(archive),
      plan_(std::move(plan)),
      cache_(cache),
      options_(options),
      checksums_(checksums),
      ahead_(std::max(1u, options.threads), options.pool),
      fetched_ahead_(std::move(fetched_ahead)),
      in_plan_(in_plan),
      hashing_(std::max(1u, options.threads), options.pool) {
  hasher_.emplace();
}

// Jobs still running write into the segments, or read them: they finish first.
FileReader::~FileReader() {
  ahead_.discard();
  hashing_.discard();
}

bool FileReader::keep_going() {
  const Progress progress{0, 1, position_, size()};
  return options_.observer == nullptr || options_.observer->keep_going(progress);
}

Status FileReader::fail_with(ArchiveError error) {
  failure_.emplace(error);
  return fail(std::move(error));
}

Status FileReader::plan_ahead() {
  const size_t ahead =
      std::min(MAX_SEGMENTS_AHEAD, SEGMENTS_AHEAD_PER_THREAD * std::max(1u, options_.threads));
  const auto chunks = plan_.chunks();
  const size_t planned = segments_.size();
  while (!planned_to_end_ && segments_.size() < ahead) {
    Segment segment;
    segment.from = next_from_;
    segment.to = next_from_;
    const size_t first = next_chunk_;
    size_t end = first;
    if (first < chunks.size()) {
      const PlannedChunk& head = chunks[first];
      const uint64_t head_end = head.start + head.length;
      if (stored_as_is(head.codec) && head_end - next_from_ > SEGMENT_SIZE) {
        segment.to = next_from_ + SEGMENT_SIZE;
        end = first + 1;  // the rest of it comes next
      } else {
        segment.to = head_end;
        for (end = first + 1; end < chunks.size(); ++end) {
          const uint64_t length = chunks[end].length;
          const bool same_block = !stored_as_is(chunks[end].codec) &&
                                  chunks[end].block_position == chunks[end - 1].block_position;
          const uint64_t most = same_block ? TRUSTED_BLOCK_SIZE : SEGMENT_SIZE;
          if (length != 0 && segment.to - segment.from + length > most) break;
          segment.to += length;
        }
        next_chunk_ = end;
      }
    }
    next_from_ = segment.to;
    planned_to_end_ = next_chunk_ == chunks.size();
    segment.last = planned_to_end_;
    // A spare buffer's memory is touched already.
    if (!spare_buffers_.empty()) {
      segment.bytes = std::move(spare_buffers_.front());
      spare_buffers_.pop_front();
    }
    segment.bytes.resize(size_t(segment.to - segment.from));
    segment.assembly = std::make_unique<ChunkAssembly>(
        archive_, plan_, cache_, first, end,
        ChunkAssembly::Target{segment.from, segment.to, segment.bytes.data(), false, checksums_});
    segments_.push_back(std::move(segment));
  }
  // The new segments' blocks are named together, before any job reads.
  std::vector<ByteRange> payloads;
  for (size_t s = planned; s < segments_.size(); ++s) segments_[s].assembly->add_payloads(payloads);
  if (!payloads.empty()) archive_.bytes().will_read(payloads);
  for (size_t s = planned; s < segments_.size(); ++s) {
    ChunkAssembly& assembly = *segments_[s].assembly;
    for (size_t job = 0; job < assembly.jobs(); ++job) {
      ahead_.add([&assembly, job] { assembly.run(job); });
    }
  }
  return {};
}

Status FileReader::finish_front() {
  Segment& front = segments_.front();
  ChunkAssembly& assembly = *front.assembly;
  // Credited in order, whatever was planned ahead.
  if (front.taken == 0) work_.yielded(front.to - front.from);
  for (; front.taken < assembly.jobs(); ++front.taken) {
    if (!ahead_.wait_oldest([this] { return keep_going(); })) {
      return fail(ArchiveError::interrupted());
    }
    ahead_.pop_oldest();
    if (!assembly.take(front.taken, work_)) return fail_with(assembly.error());
  }
  note_blocks_read(assembly);
  return {};
}

void FileReader::note_blocks_read(const ChunkAssembly& assembly) {
  BlocksRead taken;
  assembly.note_blocks_read(taken);
  for (const auto& [position, cost] : taken) {
    auto [found, added] = block_read_at_.try_emplace(position, blocks_read_.size());
    if (added) {
      blocks_read_.emplace_back(position, cost);
      continue;
    }
    // Segments split a block's chunks: its bytes taken add up, its decoding
    // is paid once, as far as the furthest need went.
    uint64_t& paid = blocks_read_[found->second].second;
    paid = stored_as_is(archive_.manifest().blocks[position].codec) ? paid + cost : std::max(paid, cost);
  }
}

Status FileReader::check_end() {
  if (plan_.stop()) return fail_with(*plan_.stop());
  if (!hasher_) return {};
  settle_hash();
  const Sha256Digest digest = hasher_->finish();
  hasher_.reset();
  if (Status checked = check_digest(plan_.entry(), plan_.path(), digest); !checked) {
    return fail_with(std::move(checked).error());
  }
  return {};
}

Result<size_t> FileReader::read(std::span<uint8_t> out) {
  if (failure_) return fail(*failure_);
  if (out.empty()) return size_t(0);
  try {
    return read_segments(out);
  } catch (...) {
    // Memory that could not be had, or a broken invariant: what was in
    // flight is dropped, and a later read starts again where this one did.
    plan_from(position_);
    throw;
  }
}

Result<std::span<const uint8_t>> FileReader::read_in_place(size_t most) {
  if (failure_) return fail(*failure_);
  if (most == 0) return std::span<const uint8_t>();
  try {
    auto at = front_at_position();
    PLOM_FORWARD_IF_ERROR(at);
    if (!*at) return std::span<const uint8_t>();
    const Segment& front = segments_.front();
    const size_t count = size_t(std::min<uint64_t>(most, front.to - position_));
    const std::span<const uint8_t> piece = front.bytes.span().subspan(size_t(position_ - front.from), count);
    position_ += count;
    return piece;
  } catch (...) {
    plan_from(position_);
    throw;
  }
}

Result<size_t> FileReader::read_segments(std::span<uint8_t> out) {
  size_t given = 0;
  while (given < out.size()) {
    auto at = front_at_position();
    PLOM_FORWARD_IF_ERROR(at);
    if (!*at) break;
    const Segment& front = segments_.front();
    const size_t count = size_t(std::min<uint64_t>(out.size() - given, front.to - position_));
    std::memcpy(out.data() + given, front.bytes.data() + (position_ - front.from), count);
    given += count;
    position_ += count;
  }
  return given;
}

Result<bool> FileReader::front_at_position() {
  for (;;) {
    // Read through, by this call or the one before.
    if (!segments_.empty() && segments_.front().whole && position_ == segments_.front().to) drop_front();
    PLOM_FORWARD_IF_ERROR(plan_ahead());
    if (segments_.empty()) return false;
    Segment& front = segments_.front();
    if (!front.whole) {
      PLOM_FORWARD_IF_ERROR(finish_front());
      front.whole = true;
      hash_front();
      if (front.last) {
        PLOM_FORWARD_IF_ERROR(check_end());
      }
    }
    if (position_ < front.to) return true;
  }
}

void FileReader::hash_front() {
  const Segment& front = segments_.front();
  // A segment planned again after a failure may start before this.
  if (!hasher_ || front.to <= hashed_to_) return;
  settle_hash();
  const std::span<const uint8_t> fresh = front.bytes.span().subspan(size_t(hashed_to_ - front.from));
  hashed_to_ = front.to;
  hashing_.add([this, fresh] { hasher_->update(fresh); });
  hash_in_flight_ = true;
  hashing_.start();
}

void FileReader::settle_hash() {
  if (!hash_in_flight_) return;
  hash_in_flight_ = false;
  try {
    // Never stopped midway: what it hashes is a segment at most.
    (void)hashing_.wait_oldest([] { return true; });
  } catch (...) {
    hashing_.discard();
    throw;
  }
  hashing_.pop_oldest();
}

void FileReader::drop_front() {
  // Its hash may still read it.
  settle_hash();
  release_front();
  spare_buffers_.push_back(std::move(segments_.front().bytes));
  segments_.pop_front();
  if (spare_buffers_.size() > 2) spare_buffers_.pop_front();
  note_fetched_progress();
}

void FileReader::note_fetched_progress() {
  const uint64_t chunk = plan_.chunk_at(position_);
  if (fetched_ahead_) fetched_ahead_->done_before({0, chunk});
  if (in_plan_) in_plan_->plan->done_before({in_plan_->entry, chunk});
}

void FileReader::release_front() {
  std::vector<ByteRange> done;
  segments_.front().assembly->add_payloads(done);
  std::vector<ByteRange> ahead;
  for (size_t s = 1; s < segments_.size(); ++s) segments_[s].assembly->add_payloads(ahead);
  // A block that a later segment reads too stays.
  std::erase_if(done, [&](const ByteRange& range) {
    return std::any_of(ahead.begin(), ahead.end(), [&](const ByteRange& a) { return a.offset == range.offset; });
  });
  if (!done.empty()) archive_.bytes().done_with(done);
}

void FileReader::plan_from(uint64_t position) {
  ahead_.discard();
  settle_hash();
  for (Segment& segment : segments_) {
    if (spare_buffers_.size() < 2) spare_buffers_.push_back(std::move(segment.bytes));
  }
  segments_.clear();
  next_chunk_ = plan_.chunk_at(position);
  next_from_ = position;
  planned_to_end_ = false;
}

void FileReader::seek(uint64_t position) {
  PLOM_INVARIANT(position <= size(), "seek past the end of the content");
  plan_from(position);
  // Elsewhere, what is fetched ahead starts again from there.
  if (position != position_ && !in_plan_) {
    fetched_ahead_.reset();
    fetched_ahead_ = fetch_entry_ahead(archive_, plan_.entry(), plan_.chunk_at(position));
  }
  failure_.reset();
  work_ = DecodeWork();
  position_ = position;
  hashed_to_ = position;
  blocks_read_.clear();
  block_read_at_.clear();
  if (position == 0) {
    hasher_.emplace();
  } else {
    hasher_.reset();
  }
}

Result<size_t> FileReader::read_at(uint64_t offset, std::span<uint8_t> out) {
  if (offset >= size() || out.empty()) return size_t(0);
  const uint64_t to = offset + std::min<uint64_t>(out.size(), size() - offset);
  // The chunks that start before the range ends, from the first it touches.
  const auto chunks = plan_.chunks();
  const size_t first = plan_.chunk_at(offset);
  const size_t end = size_t(std::partition_point(chunks.begin() + first, chunks.end(),
                                                 [&](const PlannedChunk& c) { return c.start < to; }) -
                            chunks.begin());
  ChunkAssembly assembly(archive_, plan_, cache_, first, end, {offset, to, out.data(), false, checksums_});
  DecodeWork work;
  work.yielded(to - offset);
  PLOM_FORWARD_IF_ERROR(assemble(assembly, options_.threads, options_.pool, work, [this] { return keep_going(); }));
  return size_t(to - offset);
}

}  // namespace plom
