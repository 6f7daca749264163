// How files fill blocks, as write/policy.h lays them out: small files back
// to back in shared blocks, each closed once it holds the layout's
// close_at; chunks of large files a block each, or, where the layout lets
// zstd chunks share, consecutive chunks (one file's after another's) in one
// block up to close_at. With deduplication a small file may point at an
// earlier copy's bytes instead (SmallFileCopies). What the packer hands back
// is a block closed and ready to start, in block order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "format/manifest.h"
#include "write/block_job.h"
#include "write/dedup.h"
#include "write/policy.h"
#include "write/reuse_pool.h"

namespace plom {

class BlockPacker {
 public:
  // With `copies`, small files looked up may point at earlier copies
  // (deduplication, hard links).
  BlockPacker(BlockLayout layout, bool copies);

  struct SmallFileAdded {
    bool copy = false;                 // points at earlier bytes and stores none
    std::unique_ptr<BlockJob> closed;  // the shared block it filled
  };
  // The next small file, whose one chunk is `chunk_id`; `looked_up`: it may
  // point at an earlier copy, and later ones at it.
  SmallFileAdded add_small_file(uint64_t file_id, uint64_t chunk_id, std::span<const uint8_t> bytes,
                                const ContentKey& key, bool looked_up = true);
  // Whether the next small file of content `key`, looked up, would point at
  // an earlier copy (so that its bytes are not needed).
  bool has_earlier_copy(const ContentKey& key) const {
    return small_copies_ && small_copies_->has_earlier_copy(key);
  }
  // After the last small file: the open shared block, if any.
  std::unique_ptr<BlockJob> end_small_files();

  // The next large file's chunks ask for `requested_codec`, and with
  // `blocks_of_its_own` a block each (so that another name can point at
  // them at no more cost than they give): the open block of chunks, when
  // they may not join it.
  std::unique_ptr<BlockJob> start_large_file(Codec requested_codec, bool blocks_of_its_own = false);
  // The next chunk of that file: the block it closed, if it did.
  std::unique_ptr<BlockJob> add_chunk(ChunkRead chunk);
  // The open block of chunks, if any.
  std::unique_ptr<BlockJob> take_open_chunks();

  // A block done with, its buffers kept for a later one.
  void recycle(std::unique_ptr<BlockJob> job);
  // Where make_block may hand raw buffers back, for the blocks that follow.
  ReusePool<ByteBuffer>& spare_raw() { return spare_raw_; }

 private:
  std::unique_ptr<BlockJob> new_block(Codec requested_codec);
  std::unique_ptr<BlockJob> close_shared_block();

  const BlockLayout layout_;
  std::optional<SmallFileCopies> small_copies_;  // with deduplication
  std::unique_ptr<BlockJob> shared_;             // the open shared block
  std::unique_ptr<BlockJob> chunks_;             // the open block of large files' chunks
  Codec chunks_codec_ = Codec::zstd;             // of the large file being added
  bool chunks_share_ = false;                    // whether its chunks share blocks
  ReusePool<BlockJob> spare_;
  ReusePool<ByteBuffer> spare_raw_;
};

}  // namespace plom
