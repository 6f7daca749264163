// How far a long operation (pack, extract, reading a large file) has come,
// and the caller's way to stop it: an interrupt, or a progress display.
#pragma once

#include <cstdint>

namespace plom {

struct Progress {
  uint64_t files_done = 0;
  uint64_t files_total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
};

class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  // Asked often (after each file or block, and while waiting on workers) on
  // the thread that started the operation, so an implementation keeps it
  // cheap. Returning false stops the operation: it then ends as soon as it
  // can with ArchiveError::interrupted().
  virtual bool keep_going(const Progress& progress) = 0;
};

}  // namespace plom
