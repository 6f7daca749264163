// Decoded blocks, kept in a least-recently-used cache bounded in bytes.
// Buffers of evicted blocks are reused for the next decode, so a long run of
// blocks cycles through the same memory instead of touching fresh pages.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <unordered_map>

#include "format/container.h"
#include "format/error.h"
#include "platform/buffer.h"

namespace plom {

class BlockCache {
 public:
  // Blocks stay cached while their total decoded size fits `capacity_bytes`;
  // the block last asked for is always kept. A cache serves one archive at a
  // time: given another, it drops what it holds.
  explicit BlockCache(size_t capacity_bytes);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The decoded bytes of the block at `block_position` in the manifest,
  // decoding it from the archive if it is not cached. `needed_end` is the
  // furthest chunk end the caller needs in this block: a zstd block may
  // decode to at most max(raw_size, needed_end) bytes, cached or not, so the
  // answer never depends on earlier calls. Only complete decodes are cached.
  // A payload that vanished from the mapping fails with "Block {id} could not
  // be read: archive changed on disk while it was read". The span stays valid
  // until the next call on this cache. Errors are those of reading a block:
  // "... offset beyond file end", "... payload extends beyond file end",
  // "Failed to decompress block", "Unknown codec: {codec}".
  Result<std::span<const uint8_t>> get(const MappedArchive& archive, size_t block_position,
                                       uint64_t needed_end);

  // Drops every cached block and its memory.
  void clear();

 private:
  struct Entry;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace plom
