#include "read/verify.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/units.h"
#include "read/batch_read.h"
#include "read/file_reader.h"
#include "read/saturating_add.h"

namespace plom {
namespace {

// Files of more than this are streamed rather than held whole: read_files
// keeps a window of files in memory at once.
constexpr uint64_t STREAMED_FILE_SIZE = 4 * MiB;
// A streamed file is read in pieces of up to this; progress is told after each.
constexpr size_t STREAM_PIECE_SIZE = 1 * MiB;

// Tells the caller's observer how far verification has come, whatever the
// reads it runs would tell it of their own.
class VerifyProgress final : public ProgressObserver {
 public:
  VerifyProgress(ProgressObserver* observer, Progress progress) : observer_(observer), progress_(progress) {}

  bool keep_going(const Progress&) override { return observer_ == nullptr || observer_->keep_going(progress_); }
  bool keep_going() { return keep_going(progress_); }

  void file_done(uint64_t length) {
    ++progress_.files_done;
    done_before_ = saturating_add(done_before_, length);
    progress_.bytes_done = done_before_;
  }
  void file_part_done(uint64_t length) { progress_.bytes_done = saturating_add(progress_.bytes_done, length); }

 private:
  ProgressObserver* observer_;
  Progress progress_;
  uint64_t done_before_ = 0;  // the bytes of the files before the one read
};

// An error that stops verification rather than fails one file.
bool stops_verification(const ArchiveError& error) { return error.kind() != ErrorKind::failure; }

// Reads one large file through to its end, where its digest is checked.
Status stream_through(const MappedArchive& archive, const FileEntry& entry, BlockCache& cache,
                      const RunOptions& options, VerifyProgress& progress) {
  std::unique_ptr<FileReader> reader = FileReader::open(archive, entry, cache, options);
  for (;;) {
    auto read = reader->read_in_place(STREAM_PIECE_SIZE);
    PLOM_FORWARD_IF_ERROR(read);
    if (read->empty()) return {};
    progress.file_part_done(read->size());
    if (!progress.keep_going()) return fail(ArchiveError::interrupted());
  }
}

}  // namespace

Result<std::vector<FileFailure>> verify_files(const MappedArchive& archive, BlockCache& cache,
                                              const RunOptions& options) {
  const auto& files = archive.manifest().files;
  std::vector<uint64_t> lengths(files.size());
  Progress total{0, files.size(), 0, 0};
  for (size_t i = 0; i < files.size(); ++i) {
    lengths[i] = content_length(archive, files[i]);
    total.bytes_total = saturating_add(total.bytes_total, lengths[i]);
  }
  VerifyProgress progress(options.observer, total);
  const RunOptions reading{options.threads, &progress, options.pool};
  // The file table is in storage order: runs of small files are read
  // together, each large file on its own between them.
  std::vector<size_t> positions(files.size());
  std::iota(positions.begin(), positions.end(), size_t(0));
  std::vector<FileFailure> failures;
  for (size_t start = 0; start < files.size();) {
    if (lengths[start] > STREAMED_FILE_SIZE) {
      Status streamed = stream_through(archive, files[start], cache, reading, progress);
      if (!streamed) {
        if (stops_verification(streamed.error())) return fail(std::move(streamed).error());
        failures.push_back({start, std::move(streamed).error()});
      }
      progress.file_done(lengths[start]);
      ++start;
      continue;
    }
    size_t end = start;
    while (end < files.size() && lengths[end] <= STREAMED_FILE_SIZE) ++end;
    const std::span<const size_t> run(positions.data() + start, end - start);
    Status read = read_files(archive, run, cache, reading, [&](size_t k, FileOutcome& outcome) -> Result<bool> {
      const size_t position = run[k];
      if (!outcome.status) {
        if (stops_verification(outcome.status.error())) return fail(std::move(outcome.status).error());
        failures.push_back({position, std::move(outcome.status).error()});
      }
      progress.file_done(lengths[position]);
      return true;
    });
    PLOM_FORWARD_IF_ERROR(read);
    start = end;
  }
  // The observer hears the whole count once.
  if (!progress.keep_going()) return fail(ArchiveError::interrupted());
  return failures;
}

}  // namespace plom
