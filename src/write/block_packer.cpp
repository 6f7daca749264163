#include "write/block_packer.h"

#include <algorithm>
#include <utility>

namespace plom {

BlockPacker::BlockPacker(BlockLayout layout, bool copies) : layout_(layout) {
  if (copies) small_copies_.emplace(layout.close_at);
}

BlockPacker::SmallFileAdded BlockPacker::add_small_file(uint64_t file_id, uint64_t chunk_id,
                                                        std::span<const uint8_t> bytes, const ContentKey& key,
                                                        bool looked_up) {
  if (!shared_) shared_ = new_block(Codec::zstd);
  if (small_copies_) {
    if (auto earlier = small_copies_->earlier_copy(key, shared_->raw.size(), looked_up)) {
      // Chunks go to the manifest in id order, so this one waits with the
      // open block's, its block id set if that block is closed already.
      const uint64_t block_id = earlier->block < small_copies_->open_block() ? earlier->block : UNASSIGNED_BLOCK;
      shared_->pending_chunks.push_back({chunk_id, file_id, earlier->offset, earlier->length, block_id});
      return {.copy = true, .closed = nullptr};
    }
  }
  if (layout_.frame_at != 0) {
    shared_->framed = true;
    // Frames hold whole files, so that a file is read from one frame.
    const uint64_t frame_start = shared_->frame_starts.empty() ? 0 : shared_->frame_starts.back();
    if (!bytes.empty() && shared_->raw.size() - frame_start >= layout_.frame_at) {
      shared_->frame_starts.push_back(shared_->raw.size());
    }
  }
  shared_->pending_chunks.push_back({chunk_id, file_id, shared_->raw.size(), bytes.size(), UNASSIGNED_BLOCK});
  shared_->raw.append(bytes);
  if (shared_->raw.size() >= layout_.close_at) return {.copy = false, .closed = close_shared_block()};
  return {};
}

// Closed whenever chunks are pending, even with nothing in the buffer (every
// file since the last close was empty): those chunks still need a block that
// readers can resolve.
std::unique_ptr<BlockJob> BlockPacker::end_small_files() {
  if (!shared_) return nullptr;
  return close_shared_block();
}

// A block that holds only chunks pointing at closed blocks makes no block
// (nor takes a shared block's number); its chunks still go in order.
std::unique_ptr<BlockJob> BlockPacker::close_shared_block() {
  shared_->chunks_only = shared_->raw.empty() &&
                         std::all_of(shared_->pending_chunks.begin(), shared_->pending_chunks.end(),
                                     [](const ChunkEntry& chunk) { return chunk.block_id != UNASSIGNED_BLOCK; });
  if (!shared_->chunks_only && small_copies_) small_copies_->closed(shared_->raw.size());
  return std::move(shared_);
}

std::unique_ptr<BlockJob> BlockPacker::start_large_file(Codec requested_codec, bool blocks_of_its_own) {
  chunks_codec_ = requested_codec;
  // Chunks stored raw are read only where they lie: a block each.
  chunks_share_ = layout_.chunks_share_blocks && requested_codec == Codec::zstd && !blocks_of_its_own;
  return chunks_share_ ? nullptr : take_open_chunks();
}

std::unique_ptr<BlockJob> BlockPacker::add_chunk(ChunkRead chunk) {
  if (!chunks_) chunks_ = new_block(chunks_codec_);
  chunks_->chunks_length += chunk.length;
  chunks_->chunks.push_back(std::move(chunk));
  if (!chunks_share_ || chunks_->chunks_length >= layout_.close_at) return take_open_chunks();
  return nullptr;
}

std::unique_ptr<BlockJob> BlockPacker::take_open_chunks() { return std::move(chunks_); }

void BlockPacker::recycle(std::unique_ptr<BlockJob> job) {
  job->clear();
  spare_.give_back(std::move(job));
}

std::unique_ptr<BlockJob> BlockPacker::new_block(Codec requested_codec) {
  auto job = spare_.take();
  if (job->raw.capacity() == 0) {
    job->raw = std::move(*spare_raw_.take());
    job->raw.clear();
  }
  job->requested_codec = requested_codec;
  return job;
}

}  // namespace plom
