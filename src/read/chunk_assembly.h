// Puts a run of one file's chunks together. The blocks the run uses are read
// once each, in the order the file first uses them: one job per block, which
// may run on any thread and writes the block's chunks straight into place.
// The jobs' outcomes are taken back in that order on one thread, which meets
// the failures as one thread reading chunk by chunk would: the first in
// chunk order wins, whatever ran when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "format/container.h"
#include "format/error.h"
#include "platform/worker_pool.h"
#include "read/block_cache.h"
#include "read/decode_work.h"
#include "read/file_plan.h"

namespace plom {

// The blocks a read went through, each once, in the order it first used
// them: each block's position in the manifest and what reading it cost (a
// "zstd" block's decoded size, the bytes taken from a "store" block).
using BlocksRead = std::vector<std::pair<size_t, uint64_t>>;

class ChunkAssembly {
 public:
  // Where the bytes go: content offsets [from, to), at `destination`
  // (content `from` at its first byte), or nowhere when it is null, every
  // check still made. Blocks the run uses only part of, within what the
  // cache keeps, come through `cache` and stay there for other readers.
  struct Target {
    uint64_t from = 0;
    uint64_t to = 0;
    uint8_t* destination = nullptr;
    // With no destination, for a run that can_borrow(): the bytes stay in
    // the cached block, which borrowed() then holds, rather than being
    // copied out of it.
    bool borrow = false;
    BlockChecksums checksums = BlockChecksums::ignored;
  };

  // Whether the whole of `plan` can be read without copying: a complete
  // plan of one chunk, in a block decoded into the cache.
  static bool can_borrow(const FilePlan& plan);

  // Chunks [first, end) of `plan`, each as far as it lies within the target.
  ChunkAssembly(const MappedArchive& archive, const FilePlan& plan, BlockCache& cache,
                size_t first, size_t end, Target target);

  size_t jobs() const { return jobs_.size(); }
  // Names the payloads of every job to the archive's bytes as read next
  // (ArchiveBytes::will_read), so that they can be brought in together.
  void will_read() const;
  // Appends those payloads to `ranges` (of a "store" block, the parts its
  // chunks take, unless its CRC-32 is checked), for a caller that names
  // several runs at once; past
  // TRUSTED_BLOCK_SIZE a payload is read as it comes, and so is all past
  // what decoding the run may cost.
  void add_payloads(std::vector<ByteRange>& ranges) const;
  // For a remote archive, the plan that fetches those payloads ahead at
  // steps (0, job); null for a mapped one.
  std::unique_ptr<ArchiveBytes::FetchAhead> fetch_ahead() const;

  // Reads job `i`'s block; from any thread, each job once. Memory of its own
  // only for a block that goes through the cache.
  void run(size_t i);

  // Takes job `i`'s outcome, in order, on one thread, charging its decoding
  // to `work` (the file's bytes being credited by the caller); false once
  // the run is known to fail: see error().
  bool take(size_t i, DecodeWork& work);

  // Content [target.from, complete_to()) is in place, and no failure stands
  // before it.
  uint64_t complete_to() const { return complete_to_; }
  // The first failure in chunk order, once take() said false: an error of
  // the block (decoding, reading), "Reading {path} stopped: {n} bytes decoded
  // for {m} bytes, out of proportion", or the slice message.
  const ArchiveError& error() const;

  // Appends each block taken so far and its cost.
  void note_blocks_read(BlocksRead& blocks_read) const;

  // For a borrowing run, once its job was taken: the block its chunk lies
  // in, and the chunk's bytes there.
  const BlockHandle& borrowed_block() const;
  std::span<const uint8_t> borrowed() const;

 private:
  struct Job {
    size_t block_position = 0;
    size_t first_chunk = 0;     // the first of the file's chunks in this block, in the run
    std::vector<size_t> chunks;  // the run's chunks in this block, in file order
    std::optional<Result<uint64_t>> decoded_size;
    uint64_t cost = 0;
    BlockHandle borrowed;
  };
  struct Failure {
    size_t chunk;
    int step;  // at one chunk: its block's reading (0) before its slice (1)
    ArchiveError error;
  };

  // The part of chunk `c` inside the target: its offset in the block and
  // its length; where it goes.
  struct Piece {
    uint64_t block_offset;
    uint64_t length;
    uint8_t* to;
  };
  Piece piece_of(size_t c) const;
  // Hands each payload of add_payloads, in order, to `name` with its job;
  // stops where `name` says false.
  void each_payload(const std::function<bool(ByteRange, size_t)>& name) const;
  void consider(Failure failure);

  const MappedArchive& archive_;
  const FilePlan& plan_;
  BlockCache& cache_;
  Target target_;
  std::vector<Job> jobs_;
  std::optional<Failure> failure_;
  uint64_t complete_to_;
};

// Runs every job of `assembly` on up to `threads` threads of `pool` (null:
// the shared one; the caller's thread included), its payloads named ahead,
// and takes each in order on the calling thread, charging `work` and calling
// `taken` after each. The assembly's first failure, or
// ArchiveError::interrupted() once `keep_going` (asked between jobs and
// while waiting) says stop.
Status assemble(ChunkAssembly& assembly, unsigned threads, platform::WorkerPool* pool, DecodeWork& work,
                const std::function<bool()>& keep_going, const std::function<void()>& taken = {});

}  // namespace plom
