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

#include "format/codec.h"
#include "format/container.h"
#include "format/error.h"
#include "platform/buffer.h"
#include "platform/units.h"

namespace plom {

// The most of a block the cache keeps: a whole block of any size pack
// writes (4 MiB and one more file or chunk of up to 1 MiB). Readers that
// need bytes further in decode the block themselves.
inline constexpr uint64_t CACHED_BLOCK_LIMIT = 5 * MiB;

// Where a block's payload lies, once its length prefix is read and checked:
// "Block {id} offset beyond file end", "Block {id} payload extends beyond
// file end", or "Block {id} could not be read: {why}" ("archive changed on
// disk while it was read", or the error of the source it is fetched from).
Result<ByteRange> locate_payload(const MappedArchive& archive, const BlockEntry& block);


// Whether a read proves each block's payload against the CRC-32 its entry
// records before any of its bytes are used: over the copy taken from the
// archive, which is the one decoded, so that a payload changed on disk
// meanwhile cannot slip through. Readers that prove a whole file against
// its SHA-256 need not; the mount, which hands out bytes of a file before
// its digest is known, does.
enum class BlockChecksums { ignored, checked };

// A block's decoded size, and its first bytes: all of them for blocks of
// ordinary size, or at least as far as the reader that decoded it needed;
// or, decoded by get_frames, the bytes of some of its frames, from `origin`.
struct DecodedBlock {
  uint64_t size = 0;
  uint64_t origin = 0;  // where `bytes` start in the block
  ByteBuffer bytes;
  bool checksum_checked = false;  // decoded from a payload that matched its CRC-32
};
using BlockHandle = std::shared_ptr<const DecodedBlock>;

class BlockCache {
 public:
  // Blocks stay cached while their total kept size fits `capacity_bytes`,
  // the block asked for last always. With a larger `growth_limit_bytes`, the
  // capacity doubles, up to that limit, each time the reads have come back
  // for blocks it let go as often as it holds entries: reads in random order
  // over more than it holds, which a larger cache serves, while a reader
  // that passes over each block once never grows it. A cache serves the one
  // archive it is first used with. All members may be called from several
  // threads at once.
  explicit BlockCache(size_t capacity_bytes, size_t growth_limit_bytes = 0);
  // The capacity of a cache that keeps only the block asked for last.
  static constexpr size_t LAST_BLOCK_ONLY = 0;
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The block at `block_position` in the manifest, decoded if no cached copy
  // holds its first `needed_end` bytes (at most CACHED_BLOCK_LIMIT) or all
  // of it, or, for a checked read, if the copy was not checked. Whether a
  // block decodes too large does not depend on the reader or on earlier
  // calls. Errors, in order: those of locate_payload, then "Failed to
  // decompress block" over the decoder's error, "Block {id} could not be
  // read: {why}", and for a checked read "Checksum mismatch for block {id}:
  // expected {expected}, got {actual}".
  Result<BlockHandle> get(const MappedArchive& archive, size_t block_position,
                          uint64_t needed_end, BlockChecksums checksums = BlockChecksums::ignored);

  // For an unchecked read of a mapped archive: the block's decoded bytes
  // [from, to), where its payload is made of frames (FrameIndex), as the
  // frames that hold them, decoded or found cached; `size` is the block's
  // decoded size as its frames record it, and an empty range decodes
  // nothing. Null where the block is not made of frames or the range runs
  // past them: get decodes it whole. The errors are those of get. The
  // frames' places are kept for the next reads, for a bounded number of
  // frames, each payload's headers walked once (no more than
  // MAX_INDEXED_FRAMES of them).
  Result<BlockHandle> get_frames(const MappedArchive& archive, size_t block_position, uint64_t from, uint64_t to);

  // Decodes the block at `payload` (as locate_payload found it), bypassing
  // the cache, keeping in each slice the bytes it names, as far as they
  // exist. Returns the block's decoded size; the errors are those of get
  // after locating. A checked read of a "store" block reads all of it.
  using Slice = DecodedSlice;
  Result<uint64_t> decode_slices(const MappedArchive& archive, size_t block_position,
                                 ByteRange payload, std::span<const Slice> slices,
                                 BlockChecksums checksums = BlockChecksums::ignored);

  // Raises the capacity to at least `capacity_bytes`.
  void ensure_capacity(size_t capacity_bytes);

  // The bound the cached blocks keep to now.
  size_t capacity() const;

  // Whether some reader is decoding the block at `block_position` into the
  // cache right now: a hint, true or false a moment later.
  bool is_being_decoded(size_t block_position) const;

  // How many blocks have been read from the archive so far.
  uint64_t decodes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace plom
