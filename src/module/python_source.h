// Range sources over Python objects, for archives that are not local files:
// a file system of fsspec (Archive.from_url) and a readable, seekable binary
// file object (Archive.from_file). Fetches come from the core without the
// interpreter lock, on the calling thread or the pool's workers; each takes
// the lock for its Python calls alone and gives it back right after.
//
// Those Python calls are untrusted code, run in the middle of a call on the
// Archive. Three things follow, which SourceCalls keeps track of:
// - Re-entry: code that calls the same Archive again from inside them would
//   wait for the very call it interrupts (the file object is busy with it, a
//   block it decodes is awaited). Such a call is refused, and a fetch asked
//   for from inside one of them fails, rather than waiting.
// - Kept buffers: a file object reads into memory of its own call (a fresh
//   bytearray), copied from once it returns, so that a view it keeps can
//   write nothing plom holds.
// - Exceptions: one that is not an Exception (KeyboardInterrupt, SystemExit)
//   stops the work: the source's fetches fail at once from then on, and the
//   Archive's call, back under the lock, raises that very exception instead
//   of its own outcome. Any other is the cause of a RuntimeError.
#pragma once

#include <memory>
#include <optional>

#include "format/range_source.h"
#include "module/python_api.h"

namespace plom::module {

class SourceCalls;

struct PythonSource {
  std::unique_ptr<RangeSource> source;
  // Shared by the source and the Archive over it, which outlives neither.
  std::shared_ptr<SourceCalls> calls;
};

// The archive at `url` through fsspec, with `storage_options` (a dict, or
// null) for its file system: the ends in one cat_ranges call (the tail as a
// suffix), other ranges through cat_ranges too, the length from fs.size. A
// server that ignores byte ranges sends the whole archive for the ends: one
// of up to WHOLE_ARCHIVE_LIMIT bytes is kept and read from memory, a larger
// one refused ("the server ignores byte ranges"). Called with the lock held:
// nothing, with an exception set, when fsspec is missing (ImportError saying
// what to install) or gives no file system for the URL (its exception). In a
// forked child the file system is made anew before the first fetch.
std::optional<PythonSource> url_source(PyObject* url, PyObject* storage_options);

// The archive in `file`, read with seek and readinto (or read, when it has
// no readinto attribute), one fetch at a time; its length is where seeking
// to its end lands. Called with the lock held: nothing, with an exception
// set, when the object cannot seek.
std::optional<PythonSource> file_object_source(PyObject* file);

class SourceCalls {
 public:
  SourceCalls() = default;
  // Takes the lock if a stopping exception is still kept.
  ~SourceCalls();
  SourceCalls(const SourceCalls&) = delete;
  SourceCalls& operator=(const SourceCalls&) = delete;

  // Whether the running thread is inside one of the source's Python calls
  // now. Needs no lock.
  bool called_back() const;

  // With the lock: raises the exception that stopped one of the source's
  // calls, if one did, and says whether it did; the source reads again
  // afterwards.
  bool raise_stop();

 private:
  friend class SourceCall;
  // With the lock held, both.
  bool stopped() const { return stop_value_ != nullptr; }
  void keep_stop(PyObject* type, PyObject* value, PyObject* traceback);

  PyObject* stop_type_ = nullptr;
  PyObject* stop_value_ = nullptr;
  PyObject* stop_traceback_ = nullptr;
};

// With the lock, for a call on this thread that failed: raises the
// exception that stopped a source's Python call on this thread, if it is
// still kept, and says whether it did. A failure is raised through this
// first, so that the stop wins on every way a fetch is made (a stream of an
// Archive too).
bool raise_stop_seen_on_this_thread();

}  // namespace plom::module
