// A block on its way from the plan to the sink: what the calling thread put
// in it (small files' bytes with their chunks waiting for the block's id, or
// chunks of large files still to read), and what a worker made of it
// (make_block: the chunks read and hashed, the payload compressed). A block
// may also carry a failure waiting for its turn to be reported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "format/digest.h"
#include "format/error.h"
#include "format/manifest.h"
#include "platform/buffer.h"
#include "write/block_compressor.h"
#include "write/collect.h"
#include "write/reuse_pool.h"
#include "write/dedup.h"

namespace plom {

// The block id of a chunk whose block is not made yet.
inline constexpr uint64_t UNASSIGNED_BLOCK = ~uint64_t(0);

// The SHA-256 of one large file, computed on the workers one chunk after
// the other: each chunk's worker waits for its turn after reading. Chunks
// start in order on a first-in, first-out pool, so the chunk whose turn it
// is has always started and never waits on a later one. Hashing stops at
// the first chunk that comes back short, as the file itself does.
class LargeFileHash {
 public:
  // Feeds chunk `chunk_index`, which read `bytes` of the `length` asked for
  // (nothing of a chunk whose read `failed`), in its turn. Whether the
  // chunk is part of the file: no earlier one came back short, nor failed.
  bool hash_chunk(uint64_t chunk_index, std::span<const uint8_t> bytes, uint64_t length, bool failed);
  // The digest, once every chunk has had its turn.
  Sha256Digest finish() { return hasher_.finish(); }

 private:
  std::mutex mutex_;
  std::condition_variable turn_passed_;
  uint64_t turn_ = 0;   // the chunk to hash next
  bool ended_ = false;  // a chunk came back short
  Sha256Hasher hasher_;
};

// A chunk of a large file to read: which file, and the range; or, for a
// member given from memory (write/writer.h), the chunk's bytes themselves.
struct ChunkRead {
  std::shared_ptr<const InputFile> input;
  std::shared_ptr<const OpenedInput> opened;
  std::shared_ptr<LargeFileHash> hash;
  size_t large_index = 0;
  uint64_t chunk_index = 0;
  size_t length = 0;
  bool last_chunk = false;
  size_t read = 0;  // bytes of it in the block: none past the file's end
  std::shared_ptr<const ByteBuffer> given;  // in place of input and opened
};

struct BlockJob {
  Codec requested_codec = Codec::zstd;
  ByteBuffer raw;
  // How many bytes `raw` held once made: make_block may hand the buffer
  // back (below) once the payload is made.
  uint64_t raw_size = 0;
  // A shared block: the chunks it holds, waiting for its id.
  std::vector<ChunkEntry> pending_chunks;
  // A shared block written as frames (BlockLayout::frame_at): where each
  // frame after the first starts in `raw`.
  bool framed = false;
  std::vector<uint64_t> frame_starts;
  // A shared block holding no bytes of its own, only chunks that point at
  // earlier blocks: it makes no block, and is there to keep chunk order.
  bool chunks_only = false;
  // Chunks of large files, back to back in the block in this order: one,
  // unless chunks share blocks.
  std::vector<ChunkRead> chunks;
  uint64_t chunks_length = 0;  // of the chunks as planned
  // The result. With deduplication, a chunk's content, and the block of an
  // earlier equal chunk if the worker found one.
  std::optional<ContentKey> content;
  std::optional<uint64_t> copy_of;
  ByteBuffer payload;
  Codec codec = Codec::store;
  uint32_t crc = 0;
  std::optional<ArchiveError> error;
  // In place of a block: a large file that is a later name of an earlier
  // one (its index among large files, and its first's), read nowhere; it
  // takes the first's chunks in its turn.
  struct LaterName {
    uint32_t index;
    uint32_t first;
  };
  std::optional<LaterName> later_name;

  bool holds_chunks() const { return !chunks.empty(); }
  // Empty again, its buffers kept for the next block.
  void clear();
};

// On a worker: reads the block's chunks, if it holds any, and compresses
// it. With `copies` (deduplication), a chunk found there is not compressed.
// With `spare_raw`, the raw buffer goes there once the payload is made, so
// that a block waiting for its turn holds its payload alone.
void make_block(BlockJob& job, ReusePool<BlockCompressor>& compressors, ChunkCopies* copies,
                ReusePool<ByteBuffer>* spare_raw = nullptr);

}  // namespace plom
