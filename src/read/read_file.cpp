#include "read/read_file.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "format/digest.h"
#include "platform/invariant.h"
#include "platform/ordered_queue.h"
#include "read/saturating_add.h"

namespace plom {
namespace {

// Chunks decoded ahead of the digest, per thread.
constexpr size_t CHUNKS_AHEAD_PER_THREAD = 2;

// What can be learnt about a file's chunks from the manifest alone.
struct ChunkPlan {
  // Every chunk and its block were found, every chunk fits what its block
  // can decode to, and the lengths add up without overflow: the memory is
  // worth asking for.
  bool complete = true;
  uint64_t total_length = 0;
  struct BlockUse {
    uint64_t needed_end = 0;  // the furthest chunk end this file needs in it
    size_t last_chunk = 0;    // the last of the file's chunks that lies in it
    size_t chunks = 0;        // how many of the file's chunks lie in it
  };
  // Per block position.
  std::unordered_map<size_t, BlockUse> block_uses;
};

// Looks every chunk up without reporting anything: the walk that follows
// reports the first failure in its proper order.
ChunkPlan plan_chunks(const MappedArchive& archive, const FileEntry& entry) {
  const Manifest& manifest = archive.manifest();
  ChunkPlan plan;
  for (size_t i = 0; i < entry.chunk_ids.size(); ++i) {
    auto chunk_position = archive.find_chunk(entry.chunk_ids[i]);
    if (!chunk_position) {
      plan.complete = false;
      continue;
    }
    const ChunkEntry& chunk = manifest.chunks[*chunk_position];
    auto block_position = archive.find_block(chunk.block_id);
    if (!block_position) {
      plan.complete = false;
      continue;
    }
    const uint64_t end = saturating_add(chunk.offset, chunk.length);
    ChunkPlan::BlockUse& use = plan.block_uses[*block_position];
    use.needed_end = std::max(use.needed_end, end);
    use.last_chunk = i;
    ++use.chunks;
    // No block is that large: the walk will fail on this slice, so no
    // memory is asked for it.
    if (end == std::numeric_limits<uint64_t>::max() ||
        end > max_decoded_size(manifest.blocks[*block_position])) {
      plan.complete = false;
    }
    const uint64_t total = plan.total_length + chunk.length;
    if (total < plan.total_length) plan.complete = false;
    plan.total_length = total;
  }
  return plan;
}

ArchiveError slice_error(const ChunkEntry& chunk, uint64_t end, uint64_t size) {
  return ArchiveError("Chunk " + std::to_string(chunk.id) + " slice " +
                      std::to_string(chunk.offset) + ".." + std::to_string(end) +
                      " exceeds block " + std::to_string(chunk.block_id) + " size " +
                      std::to_string(size));
}

// Puts one file's chunks in place, each with every check, from any thread.
// A block the file comes back to is held until its last chunk, so each
// block is decoded once per file.
class ChunkFiller {
 public:
  ChunkFiller(const MappedArchive& archive, const FileEntry& entry, BlockCache& cache,
              const ChunkPlan& plan, uint8_t* destination, BlocksRead* blocks_read)
      : archive_(archive),
        entry_(entry),
        cache_(cache),
        plan_(plan),
        destination_(destination),
        blocks_read_(blocks_read) {}

  // Chunk `i`, whose bytes start at `written` in the content. Without a
  // destination nothing is copied, but every check still runs.
  Status fill(size_t i, uint64_t written) {
    const Manifest& manifest = archive_.manifest();
    const uint64_t chunk_id = entry_.chunk_ids[i];
    auto chunk_position = archive_.find_chunk(chunk_id);
    if (!chunk_position) {
      return fail(ArchiveError("Chunk " + std::to_string(chunk_id) + " not found"));
    }
    const ChunkEntry& chunk = manifest.chunks[*chunk_position];
    auto block_position = archive_.find_block(chunk.block_id);
    if (!block_position) {
      return fail(ArchiveError("Block " + std::to_string(chunk.block_id) + " not found"));
    }
    auto use = plan_.block_uses.find(*block_position);
    PLOM_INVARIANT(use != plan_.block_uses.end(), "chunk block missing from the plan");
    const BlockEntry& block = manifest.blocks[*block_position];
    // A range past the largest 64-bit value shows its end as that value.
    const uint64_t end = saturating_add(chunk.offset, chunk.length);

    // A chunk that is the whole of its block (a large file's piece) is
    // decoded straight into place: nobody else needs that block.
    if (destination_ != nullptr && use->second.chunks == 1 && chunk.length != 0 &&
        chunk.length >= block.raw_size) {
      auto size = cache_.decode_into(archive_, *block_position, chunk.offset,
                                     {destination_ + written, size_t(chunk.length)});
      if (!size) return fail(std::move(size).error());
      note_block(*block_position, *size);
      if (end > *size) return fail(slice_error(chunk, end, *size));
      return {};
    }

    auto handle = block_for(*block_position, use->second);
    if (!handle) return fail(std::move(handle).error());
    const DecodedBlock& decoded = **handle;
    note_block(*block_position, decoded.size);
    if (end > decoded.size) return fail(slice_error(chunk, end, decoded.size));
    if (destination_ != nullptr && chunk.length != 0) {
      std::memcpy(destination_ + written, decoded.bytes.data() + chunk.offset, chunk.length);
    }
    return {};
  }

  // Chunk `i` is done with: a block held for the file goes once its last
  // chunk is.
  void done(size_t i) {
    std::lock_guard lock(mutex_);
    for (auto held = held_.begin(); held != held_.end(); ++held) {
      if (held->second.last_chunk == i) {
        held_.erase(held);
        return;
      }
    }
  }

 private:
  struct Held {
    size_t last_chunk;
    BlockHandle block;
  };

  Result<BlockHandle> block_for(size_t block_position, const ChunkPlan::BlockUse& use) {
    if (use.chunks > 1) {
      std::lock_guard lock(mutex_);
      if (auto held = held_.find(block_position); held != held_.end()) return held->second.block;
    }
    auto handle = cache_.get(archive_, block_position, use.needed_end);
    if (handle && use.chunks > 1) {
      std::lock_guard lock(mutex_);
      held_.try_emplace(block_position, Held{use.last_chunk, *handle});
    }
    return handle;
  }

  // Consecutive chunks of one block are noted once.
  void note_block(size_t block_position, uint64_t size) {
    if (blocks_read_ == nullptr) return;
    std::lock_guard lock(mutex_);
    if (!blocks_read_->empty() && blocks_read_->back().first == block_position) return;
    blocks_read_->emplace_back(block_position, size);
  }

  const MappedArchive& archive_;
  const FileEntry& entry_;
  BlockCache& cache_;
  const ChunkPlan& plan_;
  uint8_t* destination_;
  BlocksRead* blocks_read_;  // guarded by mutex_
  std::mutex mutex_;
  std::unordered_map<size_t, Held> held_;
};

// How the chunks of one read are put in place and hashed.
struct Assembly {
  uint8_t* destination;  // null: check only
  uint64_t total_length;
  unsigned threads;
  ProgressObserver* observer;
  BlocksRead* blocks_read;
  platform::WorkerPool* pool;
};

// Fills every chunk in file order, as one thread would: the first failure in
// that order is the one returned, whatever the number of threads. Chunks are
// decoded up to a window ahead on the pool, each straight into its own place;
// the digest follows on the calling thread over the chunks already in place,
// so no decoded block waits for it. Returns the digest of the content.
Result<Sha256> assemble(const MappedArchive& archive, const FileEntry& entry, BlockCache& cache,
                        const ChunkPlan& plan, const Assembly& how) {
  ChunkFiller filler(archive, entry, cache, plan, how.destination, how.blocks_read);
  Sha256Hasher hasher;
  Progress progress{0, 1, 0, how.total_length};
  auto keep_going = [&] { return how.observer == nullptr || how.observer->keep_going(progress); };
  const size_t count = entry.chunk_ids.size();

  if (how.threads <= 1 || count <= 1 || how.destination == nullptr) {
    uint64_t written = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!keep_going()) return fail(ArchiveError::interrupted());
      if (Status filled = filler.fill(i, written); !filled) return fail(std::move(filled).error());
      filler.done(i);
      const uint64_t length = archive.manifest().chunks[*archive.find_chunk(entry.chunk_ids[i])].length;
      if (how.destination != nullptr) hasher.update({how.destination + written, size_t(length)});
      written += length;
      progress.bytes_done = written;
    }
    return hasher.finish();
  }

  // Every chunk was found (the plan is complete), so its place is known.
  std::vector<uint64_t> starts(count);
  std::vector<uint64_t> lengths(count);
  for (uint64_t i = 0, at = 0; i < count; ++i) {
    starts[i] = at;
    lengths[i] = archive.manifest().chunks[*archive.find_chunk(entry.chunk_ids[i])].length;
    at += lengths[i];
  }
  const unsigned threads = unsigned(std::min<size_t>(how.threads, count));
  const size_t window = threads * CHUNKS_AHEAD_PER_THREAD;
  struct Slot {
    std::optional<Status> status;
    std::exception_ptr thrown;
  };
  std::vector<Slot> slots(window);
  std::optional<ArchiveError> first_error;
  std::exception_ptr thrown;
  platform::run_in_order(
      how.pool, threads, count, window,
      [&](size_t i) {
        Slot& slot = slots[i % window];
        try {
          slot.status = filler.fill(i, starts[i]);
        } catch (...) {
          slot.thrown = std::current_exception();
        }
      },
      [&](size_t i) {
        Slot& slot = slots[i % window];
        if (slot.thrown) {
          thrown = std::exchange(slot.thrown, nullptr);
          return false;
        }
        Status status = std::move(*slot.status);
        slot.status.reset();
        if (!status) {
          first_error = std::move(status).error();
          return false;
        }
        filler.done(i);
        hasher.update({how.destination + starts[i], size_t(lengths[i])});
        progress.bytes_done = starts[i] + lengths[i];
        return true;
      },
      [&] {
        if (keep_going()) return true;
        if (!first_error) first_error = ArchiveError::interrupted();
        return false;
      });
  if (thrown) std::rethrow_exception(thrown);
  if (first_error) return fail(std::move(*first_error));
  return hasher.finish();
}

Status read_entry(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                  const ContentAllocator& allocate, const RunOptions& options,
                  BlocksRead* blocks_read) {
  auto file_position = archive.find_file(path);
  if (!file_position) {
    return fail(ArchiveError("File not found in archive: " + std::string(path)));
  }
  const FileEntry& entry = archive.manifest().files[*file_position];
  const ChunkPlan plan = plan_chunks(archive, entry);

  uint8_t* destination = nullptr;
  bool allocated = false;
  if (plan.complete) {
    destination = allocate(plan.total_length);
    // Nothing is copied into an empty file, so its pointer may be null.
    allocated = destination != nullptr || plan.total_length == 0;
  }
  // Without memory the same walk still runs, so an archive error that comes
  // first is the one reported.
  auto digest = assemble(archive, entry, cache, plan,
                         {allocated ? destination : nullptr, plan.total_length, options.threads,
                          options.observer, blocks_read, options.pool});
  if (!digest) return fail(std::move(digest).error());
  if (!allocated) throw std::bad_alloc();

  const std::string actual = hex_encode(*digest);
  if (actual != entry.sha256) {
    return fail(ArchiveError("Hash mismatch for " + std::string(path) + ": expected " +
                             entry.sha256 + ", got " + actual));
  }
  return {};
}

ContentAllocator into_buffer(ByteBuffer& out) {
  return [&out](uint64_t length) -> uint8_t* {
    if (length > std::numeric_limits<size_t>::max()) return nullptr;
    try {
      out.resize(size_t(length));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return out.data();
  };
}

}  // namespace

Status read_file(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                 const ContentAllocator& allocate, const RunOptions& options) {
  return read_entry(archive, path, cache, allocate, options, nullptr);
}

Status read_file(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                 ByteBuffer& out) {
  BlocksRead ignored;
  return read_file(archive, path, cache, out, ignored);
}

Status read_file(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                 ByteBuffer& out, BlocksRead& blocks_read, const RunOptions& options) {
  out.clear();
  blocks_read.clear();
  Status read = read_entry(archive, path, cache, into_buffer(out), options, &blocks_read);
  if (!read) out.clear();
  return read;
}

}  // namespace plom
