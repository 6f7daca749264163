// The manifest body compressed while blocks are still being written: each
// segment the encoder cuts becomes one zstd frame, made on a worker, and the
// frames come back in the order the envelope joins them (the part up to the
// file count first, though the encoder cuts it last).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/ordered_queue.h"
#include "platform/worker_pool.h"
#include "write/reuse_pool.h"

namespace plom {

class ManifestSegments {
 public:
  // Jobs run on `pool` with `threads` as the block pipeline's; waits ask
  // `keep_waiting`, and stop with ArchiveError::interrupted().
  ManifestSegments(platform::WorkerPool* pool, unsigned threads, std::function<bool()> keep_waiting);

  // Starts compressing every whole segment `manifest` holds (and the rest,
  // once it is `last`), and takes back those done. A compressor's failure
  // is returned in segment order.
  Status compress(ManifestEncoder& manifest, bool last = false);
  // Once `manifest` is finished: the rest compressed, every frame taken
  // back, in envelope order.
  Result<std::vector<std::string>> finish(ManifestEncoder& manifest);

 private:
  struct Job {
    std::string raw;
    bool leading = false;  // of the part up to the file count
    std::string frame;
    std::optional<ArchiveError> error;
  };

  Status take_oldest();

  std::function<bool()> keep_waiting_;
  // Declared before the queue, and so destroyed after it: the queue waits
  // for its running jobs, which use the compressors.
  ReusePool<ManifestCompressor> compressors_;
  std::vector<std::string> leading_frames_;
  std::vector<std::string> frames_;
  platform::OrderedQueue<Job> jobs_;
};

}  // namespace plom
