// Decoded blocks of one archive, kept in a least-recently-used cache bounded
// in bytes. Buffers of evicted blocks are reused for the next decode, so a
// long run of blocks cycles through the same memory instead of touching
// fresh pages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "format/container.h"
#include "format/error.h"
#include "platform/buffer.h"

namespace plom {

class BlockCache {
 public:
  // Blocks stay cached while their total decoded size fits `capacity_bytes`;
  // the block last asked for and the blocks held (see get) always stay. A
  // cache serves the one archive it is first used with.
  explicit BlockCache(size_t capacity_bytes);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The decoded bytes of the block at `block_position` in the manifest,
  // decoding it if it is not cached. `needed_end` is the furthest chunk end
  // the caller needs in this block: a zstd block may decode to at most
  // max(raw_size, needed_end) bytes, cached or not, so the answer never
  // depends on earlier calls. With `hold`, the block is not evicted until
  // release_held(): a reader that will come back to it within one file gets
  // it without decoding it again. The span stays valid until the next call.
  // Errors, in order: "Block {id} offset beyond file end", "Block {id}
  // payload extends beyond file end", "Failed to decompress block" over the
  // decoder's error, "Unknown codec: {codec}", and "Block {id} could not be
  // read: archive changed on disk while it was read".
  Result<std::span<const uint8_t>> get(const MappedArchive& archive, size_t block_position,
                                       uint64_t needed_end, bool hold);

  // Lets every held block go and evicts down to the capacity.
  void release_held();

  // How many blocks have been read from the archive so far.
  uint64_t decodes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace plom
