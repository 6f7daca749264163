/*
 * Gives each finished job the next block id, counting up only once the sink has taken the payload,
 * so a failed write uses no number.
 */
#include "write/block_recorder.h"

namespace plom {

Result<uint64_t> BlockRecorder::put(BlockJob& job) {
  BlockEntry block;
  block.id = blocks_made_;
  block.codec = job.codec;
  block.stored_size = job.payload.size();
  block.raw_size = job.raw_size;
  block.checksum = job.crc;
  auto stored = sink_(block, job.payload.span());
  PLOM_FORWARD_IF_ERROR(stored);
  manifest_.add_block(block);
  ++blocks_made_;
  progress_.bytes_done += job.raw_size;
  return block.id;
}

Result<uint64_t> BlockRecorder::store_chunks(BlockJob& job, ChunkCopies* copies) {
  if (copies == nullptr) return put(job);
  // Looked up again in block order, since an equal chunk may have been stored after this job's
  // worker looked and compressed its own.
  if (auto earlier = copies->find(*job.content)) {
    progress_.bytes_done += job.raw_size;
    return *earlier;
  }
  PLOM_INVARIANT(!job.copy_of, "a chunk's copy found by its worker but not in order");
  auto block_id = put(job);
  if (block_id) copies->add(*job.content, *block_id);
  return block_id;
}

}  // namespace plom
