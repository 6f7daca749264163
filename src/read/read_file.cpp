#include "read/read_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include "format/digest.h"
#include "platform/invariant.h"
#include "read/saturating_add.h"

namespace plom {
namespace {

// What can be learnt about a file's chunks from the manifest alone.
struct ChunkPlan {
  // Every chunk and its block were found, and the lengths can be added up
  // without overflow.
  bool complete = true;
  uint64_t total_length = 0;
  struct BlockUse {
    uint64_t needed_end = 0;  // the furthest chunk end this file needs in it
    size_t last_chunk = 0;    // the last of the file's chunks that lies in it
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
    // No block is that large: the walk will fail on this slice, so no memory
    // is asked for it.
    if (end == std::numeric_limits<uint64_t>::max()) plan.complete = false;
    const uint64_t total = plan.total_length + chunk.length;
    if (total < plan.total_length) plan.complete = false;
    plan.total_length = total;
  }
  return plan;
}

// Walks the chunks in file order with every check. With a destination, each
// chunk's bytes go to it one after another; without one nothing is copied.
// A block the file comes back to is held in the cache until its last chunk,
// so each block is decoded once per file.
Status walk_chunks(const MappedArchive& archive, const FileEntry& entry, BlockCache& cache,
                   const ChunkPlan& plan, uint8_t* destination) {
  const Manifest& manifest = archive.manifest();
  uint64_t written = 0;
  for (size_t i = 0; i < entry.chunk_ids.size(); ++i) {
    const uint64_t chunk_id = entry.chunk_ids[i];
    auto chunk_position = archive.find_chunk(chunk_id);
    if (!chunk_position) {
      return fail(ArchiveError("Chunk " + std::to_string(chunk_id) + " not found"));
    }
    const ChunkEntry& chunk = manifest.chunks[*chunk_position];
    auto block_position = archive.find_block(chunk.block_id);
    if (!block_position) {
      return fail(ArchiveError("Block " + std::to_string(chunk.block_id) + " not found"));
    }
    auto use = plan.block_uses.find(*block_position);
    PLOM_INVARIANT(use != plan.block_uses.end(), "chunk block missing from the plan");
    auto block = cache.get(archive, *block_position, use->second.needed_end,
                           i < use->second.last_chunk);
    if (!block) return fail(std::move(block).error());

    // A range past the largest 64-bit value shows its end as that value.
    const uint64_t end = saturating_add(chunk.offset, chunk.length);
    if (end > block->size()) {
      return fail(ArchiveError("Chunk " + std::to_string(chunk_id) + " slice " +
                               std::to_string(chunk.offset) + ".." + std::to_string(end) +
                               " exceeds block " + std::to_string(chunk.block_id) + " size " +
                               std::to_string(block->size())));
    }
    if (destination != nullptr && chunk.length != 0) {
      std::memcpy(destination + written, block->data() + chunk.offset, chunk.length);
    }
    written += chunk.length;
  }
  return {};
}

}  // namespace

Status read_file(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                 const ContentAllocator& allocate, const RunOptions& options) {
  (void)options;
  auto file_position = archive.find_file(path);
  if (!file_position) {
    return fail(ArchiveError("File not found in archive: " + std::string(path)));
  }
  const FileEntry& entry = archive.manifest().files[*file_position];
  const ChunkPlan plan = plan_chunks(archive, entry);
  // Whatever the walk holds in the cache is let go however the call ends.
  struct ReleaseHeld {
    BlockCache& cache;
    ~ReleaseHeld() { cache.release_held(); }
  } release_held{cache};

  uint8_t* destination = nullptr;
  bool allocated = false;
  if (plan.complete) {
    destination = allocate(plan.total_length);
    // Nothing is copied into an empty file, so its pointer may be null.
    allocated = destination != nullptr || plan.total_length == 0;
  }
  // Without memory the same walk still runs, so an archive error that comes
  // first is the one reported.
  if (Status walked = walk_chunks(archive, entry, cache, plan, allocated ? destination : nullptr);
      !walked) {
    return walked;
  }
  if (!allocated) throw std::bad_alloc();

  const std::string actual = sha256_hex({destination, size_t(plan.total_length)});
  if (actual != entry.sha256) {
    return fail(ArchiveError("Hash mismatch for " + std::string(path) + ": expected " +
                             entry.sha256 + ", got " + actual));
  }
  return {};
}

Status read_file(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                 ByteBuffer& out) {
  out.clear();
  Status read = read_file(archive, path, cache, [&out](uint64_t length) -> uint8_t* {
    if (length > std::numeric_limits<size_t>::max()) return nullptr;
    try {
      out.resize(size_t(length));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return out.data();
  });
  if (!read) out.clear();
  return read;
}

}  // namespace plom
