/*
 * Compresses manifest segments as queued jobs and gathers their frames in the order the jobs
 * started. compress() may be called repeatedly while the manifest grows; finish() calls it a last
 * time, drains the queue and joins the two frame lists. Jobs write to their own Job and leave the
 * lists to take_oldest().
 */
#include "write/manifest_segments.h"

#include <iterator>
#include <memory>
#include <utility>

#include "write/policy.h"

namespace plom {
namespace {

// Segments compressed at once at most: each holds a level-9 context of some
// megabytes on its worker.
constexpr size_t SEGMENT_WINDOW = 2;

}  // namespace

ManifestSegments::ManifestSegments(platform::WorkerPool* pool, unsigned threads,
                                   std::function<bool()> keep_waiting)
    : keep_waiting_(std::move(keep_waiting)),
      compressors_([] { return std::make_unique<ManifestCompressor>(MANIFEST_ZSTD_LEVEL); }),
      jobs_(pool, threads) {}

Status ManifestSegments::compress(ManifestEncoder& manifest, bool last) {
  while (!jobs_.empty() && jobs_.oldest_done()) {
    PLOM_FORWARD_IF_ERROR(take_oldest());
  }
  while (auto segment = manifest.take_segment(last)) {
    // With a window of 2, a third segment starts once the first has been taken back.
    while (jobs_.size() >= SEGMENT_WINDOW) {
      PLOM_FORWARD_IF_ERROR(take_oldest());
    }
    auto job = std::make_unique<Job>();
    job->raw = std::move(segment->bytes);
    job->leading = segment->leading;
    jobs_.start(std::move(job), [this](Job& segment_job) {
      auto compressor = compressors_.take();
      auto frame = compressor->compress(segment_job.raw);
      // Returned before the result is examined, so a failed segment gives its compressor back too.
      compressors_.give_back(std::move(compressor));
      segment_job.raw = {};
      if (frame) {
        segment_job.frame = std::move(*frame);
      } else {
        segment_job.error = std::move(frame).error();
      }
    });
  }
  return {};
}

Result<std::vector<std::string>> ManifestSegments::finish(ManifestEncoder& manifest) {
  PLOM_FORWARD_IF_ERROR(compress(manifest, true));
  while (!jobs_.empty()) {
    PLOM_FORWARD_IF_ERROR(take_oldest());
  }
  frames_.insert(frames_.begin(), std::make_move_iterator(leading_frames_.begin()),
                 std::make_move_iterator(leading_frames_.end()));
  // frames_ is a member, so without the move it would be copied; afterwards this object has no
  // frames left to give.
  return std::move(frames_);
}

Status ManifestSegments::take_oldest() {
  auto job = jobs_.take_oldest(keep_waiting_);
  // No job comes back when keep_waiting_ ends the wait.
  if (!job) return fail(ArchiveError::interrupted());
  if (job->error) return fail(std::move(*job->error));
  (job->leading ? leading_frames_ : frames_).push_back(std::move(job->frame));
  return {};
}

}  // namespace plom
