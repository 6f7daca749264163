// Decoded blocks of one archive, kept in a least-recently-used cache bounded
// in bytes and shared by every thread that reads the archive. Blocks are
// decoded outside the cache's lock, so readers of different blocks run in
// parallel, and two readers of one block wait for a single decode. A reader
// holds what it got through a handle, which keeps the bytes alive after the
// cache lets them go.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "format/container.h"
#include "format/error.h"
#include "platform/buffer.h"

namespace plom {

// A zstd block may decode to its recorded raw_size or to this, whichever is
// larger, and no further: blocks written by pack hold at most one 1 MiB chunk,
// or small files of up to 64 KiB packed to about 1 MiB, so an intact block
// whose recorded size is understated still reads back, while a few kilobytes
// of payload cannot unpack into gigabytes behind a small raw_size. A chunk
// reaching further never raises the bound.
inline constexpr uint64_t TRUSTED_BLOCK_SIZE = 8 * 1024 * 1024;

// The most a block can decode to: its payload's length limit for "store",
// the bound above for "zstd". A chunk that ends past it can never be read.
uint64_t max_decoded_size(const BlockEntry& block);

// A block's decoded size, and its first bytes: all of them for blocks of
// ordinary size, or at least as far as the reader that decoded it needed.
struct DecodedBlock {
  uint64_t size = 0;
  ByteBuffer bytes;
};
using BlockHandle = std::shared_ptr<const DecodedBlock>;

class BlockCache {
 public:
  // Blocks stay cached while their total kept size fits `capacity_bytes`,
  // the block asked for last always. A cache serves the one archive it is
  // first used with. All members may be called from several threads at once.
  explicit BlockCache(size_t capacity_bytes);
  // The capacity of a cache that keeps only the block asked for last.
  static constexpr size_t LAST_BLOCK_ONLY = 0;
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The block at `block_position` in the manifest, decoded if no cached copy
  // holds its first `needed_end` bytes (or all of it). Whether a block
  // decodes too large does not depend on the reader or on earlier calls.
  // Errors, in order: "Block {id} offset beyond file end", "Block {id}
  // payload extends beyond file end", "Failed to decompress block" over the
  // decoder's error, and "Block {id} could not be read: archive changed on
  // disk while it was read".
  Result<BlockHandle> get(const MappedArchive& archive, size_t block_position,
                          uint64_t needed_end);

  // Decodes the block, bypassing the cache, straight into `destination`:
  // its bytes [from, from + destination.size()), as far as they exist.
  // Returns the block's decoded size; the errors are those of get.
  Result<uint64_t> decode_into(const MappedArchive& archive, size_t block_position, uint64_t from,
                               std::span<uint8_t> destination);

  // Raises the capacity to at least `capacity_bytes`.
  void ensure_capacity(size_t capacity_bytes);

  // How many blocks have been read from the archive so far.
  uint64_t decodes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace plom
