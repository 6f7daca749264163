// Blocks as the calling thread takes them back, in block order: each
// payload handed to the sink, its entry recorded in the manifest and its
// bytes counted as done; pack's plan and ArchiveWriter both store theirs
// here, so both number and record blocks alike.
#pragma once

#include <cstdint>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/progress.h"
#include "write/block_job.h"
#include "write/dedup.h"
#include "write/plan.h"

namespace plom {

class BlockRecorder {
 public:
  // Referred to, not copied: they outlive the recorder.
  BlockRecorder(const BlockSink& sink, ManifestEncoder& manifest, Progress& progress)
      : sink_(sink), manifest_(manifest), progress_(progress) {}

  // Stores the job's payload as the next block: its id. The sink's failure
  // is returned.
  Result<uint64_t> put(BlockJob& job);
  // The block of a job of large files' chunks: its own, or with `copies`
  // (deduplication, one chunk to a block) that of the first equal chunk
  // stored before it.
  Result<uint64_t> store_chunks(BlockJob& job, ChunkCopies* copies);

 private:
  const BlockSink& sink_;
  ManifestEncoder& manifest_;
  Progress& progress_;
  uint64_t blocks_made_ = 0;
};

}  // namespace plom
