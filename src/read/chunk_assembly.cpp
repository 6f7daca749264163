#include "read/chunk_assembly.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/invariant.h"
#include "read/read_ahead.h"
#include "read/saturating_add.h"

namespace plom {
namespace {

// A block that others may want too (shared by small files, or read in
// parts) is decoded whole into the cache, as far as the cache keeps it; a
// block whose every byte the run's chunks take one after the other (a
// large file's own), or one needed further in, straight into place.
bool decoded_into_cache(Codec codec, bool whole_block, uint64_t needed_end) {
  return !stored_as_is(codec) && !whole_block && needed_end <= CACHED_BLOCK_LIMIT;
}

}  // namespace

bool ChunkAssembly::can_borrow(const FilePlan& plan) {
  if (!plan.complete() || plan.chunks().size() != 1) return false;
  const PlannedChunk& chunk = plan.chunks().front();
  const bool whole_block = chunk.offset == 0 && chunk.length >= chunk.raw_size;
  return chunk.length != 0 && decoded_into_cache(chunk.codec, whole_block, chunk.offset + chunk.length);
}

ChunkAssembly::ChunkAssembly(const MappedArchive& archive, const FilePlan& plan,
                             BlockCache& cache, size_t first, size_t end, Target target)
    : archive_(archive), plan_(plan), cache_(cache), target_(target), complete_to_(target.from) {
  // Consecutive chunks mostly share a block: the map holds the blocks left
  // behind, and stays empty for a file of one block.
  std::unordered_map<size_t, size_t> job_of_block;
  const auto chunks = plan.chunks();
  size_t current = 0;  // the job of the chunk before
  for (size_t c = first; c < end; ++c) {
    const size_t block = chunks[c].block_position;
    if (jobs_.empty() || jobs_[current].block_position != block) {
      if (!jobs_.empty()) job_of_block.try_emplace(jobs_[current].block_position, current);
      auto found = job_of_block.find(block);
      if (found == job_of_block.end()) {
        jobs_.push_back(Job{block, c, {}, std::nullopt, 0, nullptr});
        current = jobs_.size() - 1;
      } else {
        current = found->second;
      }
    }
    jobs_[current].chunks.push_back(c);
  }
  if (jobs_.empty()) complete_to_ = target.to;
}

void ChunkAssembly::will_read() const {
  std::vector<ByteRange> payloads;
  add_payloads(payloads);
  archive_.bytes().will_read(payloads);
}

void ChunkAssembly::add_payloads(std::vector<ByteRange>& ranges) const {
  each_payload([&](ByteRange range, size_t) {
    ranges.push_back(range);
    return true;
  });
}

std::unique_ptr<ArchiveBytes::FetchAhead> ChunkAssembly::fetch_ahead() const {
  if (!archive_.bytes().fetched()) return nullptr;
  std::vector<Need> needs;
  each_payload([&](ByteRange range, size_t job) {
    needs.push_back({range, {0, job}});
    return true;
  });
  return archive_.bytes().fetch_ahead(needs);
}

void ChunkAssembly::each_payload(const std::function<bool(ByteRange, size_t)>& name) const {
  // Never more than decoding the run may cost (DecodeWork): an archive
  // whose chunks take a little from many large blocks is read as it goes,
  // and stopped by that bound, rather than fetched whole ahead.
  const uint64_t most = saturating_add(DECODE_WORK_ALLOWANCE, DECODE_WORK_FACTOR * (target_.to - target_.from));
  uint64_t named = 0;
  auto within = [&](ByteRange range, size_t job) {
    if (range.length == 0) return true;
    if (named + range.length > most) return false;
    named += range.length;
    return name(range, job);
  };
  for (size_t job = 0; job < jobs_.size(); ++job) {
    const PlannedChunk& first = plan_.chunks()[jobs_[job].first_chunk];
    const ByteRange payload = first.payload;
    // A block stored as is is read only where its chunks lie, unless its
    // CRC-32 is checked; any other decodes from its start.
    if (!stored_as_is(first.codec) || target_.checksums == BlockChecksums::checked) {
      if (!within({payload.offset, std::min(payload.length, TRUSTED_BLOCK_SIZE)}, job)) return;
      continue;
    }
    for (const size_t c : jobs_[job].chunks) {
      const Piece piece = piece_of(c);
      const uint64_t from = std::min(piece.block_offset, payload.length);
      if (!within({payload.offset + from, std::min(piece.length, payload.length - from)}, job)) return;
    }
  }
}

ChunkAssembly::Piece ChunkAssembly::piece_of(size_t c) const {
  const PlannedChunk& chunk = plan_.chunks()[c];
  const uint64_t from = std::clamp(chunk.start, target_.from, target_.to);
  const uint64_t to = std::clamp(chunk.start + chunk.length, from, target_.to);
  uint8_t* where = target_.destination == nullptr ? nullptr : target_.destination + (from - target_.from);
  return {chunk.offset + (from - chunk.start), to - from, where};
}

void ChunkAssembly::run(size_t i) {
  Job& job = jobs_[i];
  const PlannedChunk& first = plan_.chunks()[job.first_chunk];
  // Without a destination the block is only decoded, for its size and its
  // errors, or borrowed.
  std::vector<BlockCache::Slice> slices;
  uint64_t needed_end = 0;
  uint64_t taken = 0;
  if (target_.destination != nullptr || target_.borrow) {
    for (const size_t c : job.chunks) {
      const Piece piece = piece_of(c);
      if (piece.length == 0) continue;
      slices.push_back({piece.block_offset, {piece.to, size_t(piece.length)}});
      needed_end = std::max(needed_end, piece.block_offset + piece.length);
      taken += piece.length;
    }
  }
  // A block stored as is costs the bytes read of it: those taken, or all
  // of it for its CRC-32.
  if (stored_as_is(first.codec)) {
    job.cost = target_.checksums == BlockChecksums::checked ? first.payload.length : taken;
  }
  uint64_t next_offset = 0;
  bool whole_block = true;
  for (const size_t c : job.chunks) {
    const PlannedChunk& chunk = plan_.chunks()[c];
    whole_block = whole_block && chunk.offset == next_offset && chunk.length != 0;
    next_offset = chunk.offset + chunk.length;
  }
  whole_block = whole_block && next_offset >= first.raw_size;
  // An empty file takes nothing, yet its block is decoded for its size: it
  // is found in the cache like its neighbours'.
  const bool takes_bytes = !slices.empty() || target_.from == target_.to;
  // Of a block made of frames, an unchecked read decodes only the frames
  // that hold its chunks, and costs what they decode.
  std::optional<uint64_t> frames_cost;
  if (takes_bytes && decoded_into_cache(first.codec, whole_block, needed_end)) {
    Result<BlockHandle> handle = BlockHandle();
    if (target_.checksums == BlockChecksums::ignored) {
      // An empty file's place is its chunk's.
      uint64_t from = slices.empty() ? first.offset : needed_end;
      for (const BlockCache::Slice& slice : slices) from = std::min(from, slice.from);
      handle = cache_.get_frames(archive_, job.block_position, from, slices.empty() ? from : needed_end);
      if (handle && *handle) frames_cost = (*handle)->bytes.size();
    }
    if (handle && !*handle) handle = cache_.get(archive_, job.block_position, needed_end, target_.checksums);
    if (!handle) {
      job.decoded_size.emplace(fail(std::move(handle).error()));
      return;
    }
    const DecodedBlock& block = **handle;
    job.decoded_size.emplace(block.size);
    if (target_.borrow) {
      job.borrowed = std::move(*handle);
    } else {
      for (const BlockCache::Slice& slice : slices) {
        if (slice.from + slice.to.size() <= block.size) {
          std::memcpy(slice.to.data(), block.bytes.data() + (slice.from - block.origin), slice.to.size());
        }
      }
    }
  } else {
    PLOM_INVARIANT(!target_.borrow, "a borrowing run whose block is not decoded into the cache");
    job.decoded_size.emplace(
        cache_.decode_slices(archive_, job.block_position, first.payload, slices, target_.checksums));
  }
  if (!stored_as_is(first.codec) && *job.decoded_size) job.cost = frames_cost.value_or(**job.decoded_size);
}

void ChunkAssembly::consider(Failure failure) {
  if (!failure_ || std::pair(failure.chunk, failure.step) < std::pair(failure_->chunk, failure_->step)) {
    failure_.emplace(std::move(failure));
  }
}

bool ChunkAssembly::take(size_t i, DecodeWork& work) {
  Job& job = jobs_[i];
  PLOM_INVARIANT(job.decoded_size.has_value(), "block job taken before it ran");
  if (!*job.decoded_size) {
    consider({job.first_chunk, 0, job.decoded_size->error()});
  } else {
    work.decoded(job.cost);
    if (!work.in_proportion()) {
      consider({job.first_chunk, 0,
                ArchiveError("Reading " + std::string(plan_.path()) + " stopped: " +
                             std::to_string(work.decoded_bytes()) + " bytes decoded for " +
                             std::to_string(work.yielded_bytes()) + " bytes, out of proportion")});
    }
    const uint64_t size = **job.decoded_size;
    for (const size_t c : job.chunks) {
      const PlannedChunk& chunk = plan_.chunks()[c];
      if (chunk.end > size) {
        consider({c, 1, slice_error(chunk, size)});
        break;  // the later chunks of this block cannot come first
      }
    }
  }
  // Later jobs start at later chunks: a failure before the next one's first
  // chunk is the first of all.
  const bool last = i + 1 == jobs_.size();
  const size_t next_first = last ? plan_.chunks().size() : jobs_[i + 1].first_chunk;
  if (failure_) return !last && failure_->chunk >= next_first;
  complete_to_ = last ? target_.to
                      : std::clamp(plan_.chunks()[next_first].start, target_.from, target_.to);
  return true;
}

const ArchiveError& ChunkAssembly::error() const {
  PLOM_INVARIANT(failure_.has_value(), "no failure to report");
  return failure_->error;
}

void ChunkAssembly::note_blocks_read(BlocksRead& blocks_read) const {
  for (const Job& job : jobs_) {
    if (!job.decoded_size || !*job.decoded_size) break;
    blocks_read.emplace_back(job.block_position, job.cost);
  }
}

const BlockHandle& ChunkAssembly::borrowed_block() const {
  PLOM_INVARIANT(target_.borrow && jobs_.size() == 1 && jobs_.front().borrowed, "no block borrowed");
  return jobs_.front().borrowed;
}

std::span<const uint8_t> ChunkAssembly::borrowed() const {
  const DecodedBlock& block = *borrowed_block();
  const PlannedChunk& chunk = plan_.chunks().front();
  // take() found the chunk within the block, and the cache keeps a block as
  // far as its reader needed.
  PLOM_INVARIANT(chunk.offset >= block.origin && chunk.offset + chunk.length <= block.origin + block.bytes.size(),
                 "a borrowed chunk past its block's bytes");
  return {block.bytes.data() + (chunk.offset - block.origin), size_t(chunk.length)};
}

Status assemble(ChunkAssembly& assembly, unsigned threads, platform::WorkerPool* pool, DecodeWork& work,
                const std::function<bool()>& keep_going, const std::function<void()>& taken) {
  // A read of one block (a small file) needs no workers, nor reading ahead;
  // the blocks of a longer one are named ahead on any number of threads.
  std::unique_ptr<ArchiveBytes::FetchAhead> fetched_ahead;
  if (assembly.jobs() > 1) {
    fetched_ahead = assembly.fetch_ahead();
    assembly.will_read();
  }
  auto take = [&](size_t i) -> Status {
    if (!assembly.take(i, work)) return fail(assembly.error());
    if (fetched_ahead) fetched_ahead->done_before({0, i + 1});
    if (taken) taken();
    if (!keep_going()) return fail(ArchiveError::interrupted());
    return {};
  };
  if (assembly.jobs() <= 1 || threads <= 1) {
    for (size_t i = 0; i < assembly.jobs(); ++i) {
      assembly.run(i);
      PLOM_FORWARD_IF_ERROR(take(i));
    }
    return {};
  }
  ReadAhead ahead(unsigned(std::min<size_t>(threads, assembly.jobs())), pool);
  size_t added = 0;
  for (size_t i = 0; i < assembly.jobs(); ++i) {
    for (; added < assembly.jobs() && ahead.pending() < ahead.window(); ++added) {
      ahead.add([&assembly, added] { assembly.run(added); });
    }
    if (!ahead.wait_oldest(keep_going)) return fail(ArchiveError::interrupted());
    ahead.pop_oldest();
    PLOM_FORWARD_IF_ERROR(take(i));
  }
  return {};
}

}  // namespace plom
