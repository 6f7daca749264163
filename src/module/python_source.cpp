#include "module/python_source.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fork.h"
#include "platform/units.h"

namespace plom::module {

// An archive from a server that ignores byte ranges is kept whole up to
// this size (what an Archive's block cache may hold): every read would
// fetch all of it again otherwise.
constexpr uint64_t WHOLE_ARCHIVE_LIMIT = 32 * MiB;

// A file object reads into a buffer of its own call of at most this size,
// so that the copy it costs stays small.
constexpr size_t READINTO_PIECE = 1 * MiB;

namespace {

// The interpreter lock for one scope, from any thread: a thread that gave it
// up takes it back, a worker gets a thread state of its own.
class Locked {
 public:
  Locked() : state_(PyGILState_Ensure()) {}
  ~Locked() { PyGILState_Release(state_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  PyGILState_STATE state_;
};

// The type's name and the text of `value`, as "TypeName: text". Called with
// the lock, with no exception pending; leaves none.
std::string exception_text(PyObject* value) {
  PyObject* name = PyType_GetName(Py_TYPE(value));
  PyObject* shown = PyObject_Str(value);
  const char* name_text = name != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
  const char* shown_text = shown != nullptr ? PyUnicode_AsUTF8(shown) : nullptr;
  std::string text = name_text != nullptr ? name_text : "Exception";
  if (shown_text != nullptr && *shown_text != '\0') text += std::string(": ") + shown_text;
  Py_XDECREF(name);
  Py_XDECREF(shown);
  // A __str__ that raised is shown by the name alone.
  PyErr_Clear();
  return text;
}

// Owns one reference; released under the lock.
class Owned {
 public:
  Owned() = default;
  explicit Owned(PyObject* object) : object_(object) {}
  Owned(Owned&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Owned() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// The source whose Python call on this thread was stopped last; see
// raise_stop_seen_on_this_thread.
thread_local std::weak_ptr<SourceCalls> stopped_on_this_thread;

}  // namespace

// One stretch of a source's Python calls: the lock held, and the thread
// known to be inside them (SourceCalls::called_back), for its whole scope.
class SourceCall {
 public:
  explicit SourceCall(const std::shared_ptr<SourceCalls>& calls) : calls_(calls), outer_(innermost_) {
    innermost_ = this;
  }
  ~SourceCall() { innermost_ = outer_; }
  SourceCall(const SourceCall&) = delete;
  SourceCall& operator=(const SourceCall&) = delete;

  // Whether a call of `calls` is in progress on this thread.
  static bool inside(const SourceCalls& calls) {
    for (const SourceCall* call = innermost_; call != nullptr; call = call->outer_) {
      if (call->calls_.get() == &calls) return true;
    }
    return false;
  }

  // The pending exception, cleared, as the cause of `what`. One that is not
  // an Exception is kept as the stop of the source (the first one only).
  ArchiveError failure(const std::string& what) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value == nullptr) {
      Py_XDECREF(type);
      Py_XDECREF(traceback);
      return ArchiveError::with_cause(what, "unknown error");
    }
    if (!PyErr_GivenExceptionMatches(value, PyExc_Exception)) {
      const std::string name = stopped_by(value);
      if (!calls_->stopped()) {
        calls_->keep_stop(type, value, traceback);
        stopped_on_this_thread = calls_;
      } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
      }
      return ArchiveError::with_cause(what, name);
    }
    std::string text = exception_text(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return ArchiveError::with_cause(what, text);
  }

  // Fails as `what` once a call of the source was stopped: nothing more of
  // the work is read.
  Status unless_stopped(const std::string& what) const {
    if (!calls_->stopped()) return {};
    return fail(ArchiveError::with_cause(what, stopped_by(calls_->stop_value_)));
  }

 private:
  static std::string stopped_by(PyObject* value) {
    PyObject* name = PyType_GetName(Py_TYPE(value));
    const char* text = name != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
    std::string shown = std::string("stopped by ") + (text != nullptr ? text : "an exception");
    Py_XDECREF(name);
    PyErr_Clear();
    return shown;
  }

  Locked locked_;
  std::shared_ptr<SourceCalls> calls_;
  const SourceCall* outer_;
  static thread_local const SourceCall* innermost_;
};

thread_local const SourceCall* SourceCall::innermost_ = nullptr;

SourceCalls::~SourceCalls() {
  if (!stopped()) return;
  Locked locked;
  Py_XDECREF(stop_type_);
  Py_XDECREF(stop_value_);
  Py_XDECREF(stop_traceback_);
}

bool SourceCalls::called_back() const { return SourceCall::inside(*this); }

bool SourceCalls::raise_stop() {
  if (!stopped()) return false;
  PyErr_Restore(stop_type_, stop_value_, stop_traceback_);
  stop_type_ = stop_value_ = stop_traceback_ = nullptr;
  return true;
}

void SourceCalls::keep_stop(PyObject* type, PyObject* value, PyObject* traceback) {
  stop_type_ = type;
  stop_value_ = value;
  stop_traceback_ = traceback;
}

bool raise_stop_seen_on_this_thread() {
  std::shared_ptr<SourceCalls> calls = stopped_on_this_thread.lock();
  stopped_on_this_thread.reset();
  return calls && calls->raise_stop();
}

namespace {

// A fetch asked for from inside one of the source's own Python calls: the
// call it would wait for is the one asking.
ArchiveError called_back_failure(const char* what) {
  return ArchiveError::with_cause(what, "asked for from inside a call that reads the archive's source");
}

// Copies a bytes-like result into `read`, which it must fill exactly.
Status copy_result(SourceCall& call, PyObject* result, const RangeRead& read) {
  Py_buffer view;
  if (PyObject_GetBuffer(result, &view, PyBUF_SIMPLE) < 0) {
    return fail(call.failure("Failed to fetch archive bytes"));
  }
  const size_t given = size_t(view.len);
  if (given == read.out.size() && given != 0) std::memcpy(read.out.data(), view.buf, given);
  PyBuffer_Release(&view);
  if (given > read.out.size()) {
    return fail(ArchiveError("Failed to fetch archive bytes: the server ignores byte ranges: " +
                             std::to_string(read.out.size()) + " bytes asked for at " +
                             std::to_string(read.offset) + ", " + std::to_string(given) + " given"));
  }
  if (given != read.out.size()) {
    return fail(ArchiveError("Failed to fetch archive bytes: " + std::to_string(read.out.size()) +
                             " bytes asked for at " + std::to_string(read.offset) + ", " +
                             std::to_string(given) + " given"));
  }
  return {};
}

// (file system, path) for `url`, or nothing with the exception set.
std::optional<std::pair<Owned, Owned>> url_to_fs(PyObject* url, PyObject* storage_options) {
  Owned core(PyImport_ImportModule("fsspec.core"));
  if (!core) {
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ImportError,
                      "Archive.from_url needs fsspec: install it with pip install 'plom-archive[remote]' "
                      "(or pip install fsspec, and the packages its protocol needs)");
    }
    return std::nullopt;
  }
  Owned function(PyObject_GetAttrString(core.get(), "url_to_fs"));
  if (!function) return std::nullopt;
  Owned arguments(PyTuple_Pack(1, url));
  if (!arguments) return std::nullopt;
  Owned pair(PyObject_Call(function.get(), arguments.get(), storage_options));
  if (!pair) return std::nullopt;
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "fsspec.core.url_to_fs did not return (filesystem, path)");
    return std::nullopt;
  }
  return std::pair(Owned(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0))),
                   Owned(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1))));
}

// An integer result as a size, or nothing with the exception set.
std::optional<uint64_t> size_of(PyObject* result) {
  if (result == nullptr) return std::nullopt;
  const unsigned long long size = PyLong_AsUnsignedLongLong(result);
  Py_DECREF(result);
  if (size == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return uint64_t(size);
}

// Hands each result of one cat_ranges call of `count` ranges to `take`, in
// order; a range's exception, or a result that is no list of them, fails.
Status take_results(SourceCall& call, PyObject* results, size_t count,
                    const std::function<Status(size_t, PyObject*)>& take) {
  if (!PyList_Check(results) || size_t(PyList_GET_SIZE(results)) != count) {
    return fail(ArchiveError("Failed to fetch archive bytes: cat_ranges gave no list of one result a range"));
  }
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(results, Py_ssize_t(i));
    // cat_ranges hands back a range's exception in its place.
    if (PyExceptionInstance_Check(item)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(item)), item);
      return fail(call.failure("Failed to fetch archive bytes"));
    }
    PLOM_FORWARD_IF_ERROR(take(i, item));
  }
  return {};
}

// Ranges on their way on an asynchronous file system's event loop: a
// concurrent future of what cat_ranges gives, waited for with its result()
// (which gives the interpreter lock up meanwhile), cancelled if dropped.
class RangesOnTheirWay : public PendingFetch {
 public:
  RangesOnTheirWay(std::shared_ptr<SourceCalls> calls, Owned future, std::span<const RangeRead> reads)
      : calls_(std::move(calls)), future_(std::move(future)), reads_(reads.begin(), reads.end()) {}
  ~RangesOnTheirWay() override {
    Locked locked;
    if (future_) {
      Owned cancelled(PyObject_CallMethod(future_.get(), "cancel", nullptr));
      if (!cancelled) PyErr_Clear();
    }
    future_ = Owned();
  }

  Status wait() override {
    if (calls_->called_back()) return fail(called_back_failure("Failed to fetch archive bytes"));
    SourceCall call(calls_);
    PLOM_FORWARD_IF_ERROR(call.unless_stopped("Failed to fetch archive bytes"));
    Owned results(PyObject_CallMethod(future_.get(), "result", nullptr));
    future_ = Owned();
    if (!results) return fail(call.failure("Failed to fetch archive bytes"));
    return take_results(call, results.get(), reads_.size(),
                        [&](size_t i, PyObject* item) { return copy_result(call, item, reads_[i]); });
  }

 private:
  std::shared_ptr<SourceCalls> calls_;
  Owned future_;  // released under the lock
  std::vector<RangeRead> reads_;
};

class UrlSource : public RangeSource {
 public:
  UrlSource(std::shared_ptr<SourceCalls> calls, Owned url, Owned options, Owned fs, Owned path)
      : calls_(std::move(calls)), url_(std::move(url)), options_(std::move(options)), fs_(std::move(fs)),
        path_(std::move(path)), generation_(platform::fork_generation()) {}
  ~UrlSource() override {
    Locked locked;
    url_ = Owned();
    options_ = Owned();
    fs_ = Owned();
    path_ = Owned();
    whole_ = Owned();
  }

  Result<SourceEnds> fetch_ends(uint64_t head, uint64_t tail) override {
    if (calls_->called_back()) return fail(called_back_failure("Failed to fetch archive bytes"));
    SourceCall call(calls_);
    PLOM_FORWARD_IF_ERROR(call.unless_stopped("Failed to fetch archive bytes"));
    PLOM_FORWARD_IF_ERROR(renew_after_fork(call));
    // The tail as a suffix ("the last n bytes"), which needs no length; the
    // length, which places it, asked for alongside where that costs no
    // round trip of its own.
    Owned glue(PyImport_ImportModule("plom_fetch"));
    if (!glue) return fail(call.failure("Failed to fetch archive bytes"));
    Owned answer(PyObject_CallMethod(glue.get(), "ends_and_size", "OOKK", fs_.get(), path_.get(),
                                     static_cast<unsigned long long>(head), static_cast<unsigned long long>(tail)));
    if (!answer) return fail(call.failure("Failed to fetch archive bytes"));
    if (!PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
      return fail(ArchiveError("Failed to fetch archive bytes: plom_fetch.ends_and_size gave no pair"));
    }
    PyObject* results = PyTuple_GET_ITEM(answer.get(), 0);  // borrowed from `answer`
    PyObject* size = PyTuple_GET_ITEM(answer.get(), 1);     // likewise
    SourceEnds fetched;
    if (size != Py_None) {
      auto told = size_of(Py_NewRef(size));
      if (!told) return fail(call.failure("Failed to ask for the archive's length"));
      fetched.length = *told;
    }
    PyObject* whole = nullptr;  // borrowed from `results`
    Status taken = take_results(call, results, 2, [&](size_t i, PyObject* item) -> Status {
      Py_buffer view;
      if (PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) < 0) return fail(call.failure("Failed to fetch archive bytes"));
      const auto* bytes = static_cast<const uint8_t*>(view.buf);
      const uint64_t given = uint64_t(view.len);
      // More than asked for is the whole archive, from a server that
      // ignores ranges.
      if (given > (i == 0 ? head : tail)) whole = item;
      if (i == 0) {
        fetched.head.append(bytes, size_t(std::min(given, head)));
      } else {
        fetched.tail.append(bytes + (given > tail ? given - tail : 0), size_t(std::min(given, tail)));
      }
      PyBuffer_Release(&view);
      return {};
    });
    if (taken && whole != nullptr) {
      PLOM_FORWARD_IF_ERROR(keep_whole(call, whole));
      fetched.length = uint64_t(PyBytes_GET_SIZE(whole_.get()));
    }
    if (taken) return fetched;
    // A server may refuse the ranges of an archive shorter than they are:
    // its length tells.
    ArchiveError refused = std::move(taken).error();
    auto length = length_locked(call);
    if (!length || *length >= head) return fail(std::move(refused));
    fetched.length = *length;
    return fetched;
  }

  Result<uint64_t> length() override {
    if (whole_) return uint64_t(PyBytes_GET_SIZE(whole_.get()));
    if (calls_->called_back()) return fail(called_back_failure("Failed to ask for the archive's length"));
    SourceCall call(calls_);
    PLOM_FORWARD_IF_ERROR(call.unless_stopped("Failed to ask for the archive's length"));
    PLOM_FORWARD_IF_ERROR(renew_after_fork(call));
    return length_locked(call);
  }

  Status fetch(std::span<const RangeRead> reads) override {
    if (reads.empty()) return {};
    // Immutable and ours: read without the lock.
    if (whole_) return read_whole(reads);
    if (calls_->called_back()) return fail(called_back_failure("Failed to fetch archive bytes"));
    SourceCall call(calls_);
    PLOM_FORWARD_IF_ERROR(call.unless_stopped("Failed to fetch archive bytes"));
    PLOM_FORWARD_IF_ERROR(renew_after_fork(call));
    // One call, so that the file system sends the ranges side by side.
    auto bounds = bounds_of(reads);
    if (!bounds) return fail(call.failure("Failed to fetch archive bytes"));
    auto& [starts, ends] = *bounds;
    Owned paths(PyList_New(Py_ssize_t(reads.size())));
    if (!paths) return fail(call.failure("Failed to fetch archive bytes"));
    for (size_t i = 0; i < reads.size(); ++i) PyList_SET_ITEM(paths.get(), Py_ssize_t(i), Py_NewRef(path_.get()));
    Owned results(PyObject_CallMethod(fs_.get(), "cat_ranges", "OOO", paths.get(), starts.get(), ends.get()));
    if (!results) return fail(call.failure("Failed to fetch archive bytes"));
    return take_results(call, results.get(), reads.size(),
                        [&](size_t i, PyObject* item) { return copy_result(call, item, reads[i]); });
  }

  // On an asynchronous file system the ranges go out on its own event loop
  // at once, and the caller goes on; any other is asked when they are
  // waited for, as is every source that cannot be asked now (a stop, a
  // call from inside the source's own), whose wait then fails.
  std::unique_ptr<PendingFetch> start(std::span<const RangeRead> reads) override {
    if (whole_ || reads.empty() || calls_->called_back()) return RangeSource::start(reads);
    SourceCall call(calls_);
    if (!call.unless_stopped("Failed to fetch archive bytes") || !renew_after_fork(call)) {
      return RangeSource::start(reads);
    }
    auto bounds = bounds_of(reads);
    Owned glue(bounds ? PyImport_ImportModule("plom_fetch") : nullptr);
    Owned future(glue ? PyObject_CallMethod(glue.get(), "start_ranges", "OOOO", fs_.get(), path_.get(),
                                            bounds->first.get(), bounds->second.get())
                      : nullptr);
    if (!future) {
      // Kept only if it stops the work; the wait asks again, and fails
      // with the file system's own error.
      (void)call.failure("Failed to fetch archive bytes");
      return RangeSource::start(reads);
    }
    if (future.get() == Py_None) return RangeSource::start(reads);
    return std::make_unique<RangesOnTheirWay>(calls_, std::move(future), reads);
  }

 private:
  // A file system's event loop and connections do not survive a fork: the
  // first call in a child makes it anew.
  Status renew_after_fork(SourceCall& call) {
    if (generation_ == platform::fork_generation()) return {};
    auto made = url_to_fs(url_.get(), options_.get());
    if (!made) return fail(call.failure("Failed to open the archive's file system again"));
    fs_ = std::move(made->first);
    path_ = std::move(made->second);
    generation_ = platform::fork_generation();
    return {};
  }

  // The reads' starts and ends, as lists for cat_ranges; nothing, with the
  // exception set, when they cannot be made.
  static std::optional<std::pair<Owned, Owned>> bounds_of(std::span<const RangeRead> reads) {
    Owned starts(PyList_New(Py_ssize_t(reads.size())));
    Owned ends(PyList_New(Py_ssize_t(reads.size())));
    if (!starts || !ends) return std::nullopt;
    for (size_t i = 0; i < reads.size(); ++i) {
      PyObject* start = PyLong_FromUnsignedLongLong(reads[i].offset);
      if (start == nullptr) return std::nullopt;
      PyList_SET_ITEM(starts.get(), Py_ssize_t(i), start);
      PyObject* end = PyLong_FromUnsignedLongLong(reads[i].offset + reads[i].out.size());
      if (end == nullptr) return std::nullopt;
      PyList_SET_ITEM(ends.get(), Py_ssize_t(i), end);
    }
    return std::pair(std::move(starts), std::move(ends));
  }

  Result<uint64_t> length_locked(SourceCall& call) {
    auto size = size_of(PyObject_CallMethod(fs_.get(), "size", "O", path_.get()));
    if (!size) return fail(call.failure("Failed to ask for the archive's length"));
    return *size;
  }

  // Keeps `whole`, the archive sent whole for a range of it, as bytes, if
  // it is small enough to keep.
  Status keep_whole(SourceCall& call, PyObject* whole) {
    const Py_ssize_t size = PyObject_Length(whole);
    if (size < 0) return fail(call.failure("Failed to fetch archive bytes"));
    if (uint64_t(size) > WHOLE_ARCHIVE_LIMIT) {
      return fail(ArchiveError("Failed to fetch archive bytes: the server ignores byte ranges: it sent the whole "
                               "archive, " + std::to_string(size) + " bytes, more than the " +
                               std::to_string(WHOLE_ARCHIVE_LIMIT) + " that are kept in memory"));
    }
    whole_ = Owned(PyBytes_Check(whole) ? Py_NewRef(whole) : PyBytes_FromObject(whole));
    if (!whole_) return fail(call.failure("Failed to fetch archive bytes"));
    return {};
  }

  Status read_whole(std::span<const RangeRead> reads) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(whole_.get()));
    const uint64_t size = uint64_t(PyBytes_GET_SIZE(whole_.get()));
    for (const RangeRead& read : reads) {
      if (read.offset > size || read.out.size() > size - read.offset) {
        return fail(ArchiveError("Failed to fetch archive bytes: " + std::to_string(read.out.size()) +
                                 " bytes asked for at " + std::to_string(read.offset) + ", beyond the " +
                                 std::to_string(size) + " the server sent"));
      }
      if (!read.out.empty()) std::memcpy(read.out.data(), bytes + read.offset, read.out.size());
    }
    return {};
  }

  std::shared_ptr<SourceCalls> calls_;
  Owned url_;
  Owned options_;  // a dict, or empty
  Owned fs_;
  Owned path_;
  Owned whole_;  // bytes: the whole archive, from a server that ignores ranges; else empty
  uint64_t generation_;
};

class FileObjectSource : public RangeSource {
 public:
  // `readinto`: the file's bound method, or empty to read with read().
  FileObjectSource(std::shared_ptr<SourceCalls> calls, Owned file, Owned readinto)
      : calls_(std::move(calls)), file_(std::move(file)), readinto_(std::move(readinto)) {}
  ~FileObjectSource() override {
    Locked locked;
    file_ = Owned();
    readinto_ = Owned();
  }

  // A file tells its length for nothing: the ends come with it.
  Result<SourceEnds> fetch_ends(uint64_t head, uint64_t tail) override {
    auto size = length();
    PLOM_FORWARD_IF_ERROR(size);
    SourceEnds ends;
    ends.length = *size;
    ends.head.resize(size_t(std::min(head, *size)));
    ends.tail.resize(size_t(std::min(tail, *size)));
    const RangeRead reads[] = {{0, {ends.head.data(), ends.head.size()}},
                               {*size - ends.tail.size(), {ends.tail.data(), ends.tail.size()}}};
    PLOM_FORWARD_IF_ERROR(fetch(reads));
    return ends;
  }

  Result<uint64_t> length() override {
    if (calls_->called_back()) return fail(called_back_failure(FAILURE));
    std::lock_guard one_at_a_time(this_process_mutex());
    SourceCall call(calls_);
    PLOM_FORWARD_IF_ERROR(call.unless_stopped(FAILURE));
    auto size = size_of(PyObject_CallMethod(file_.get(), "seek", "ii", 0, 2));
    if (!size) return fail(call.failure(FAILURE));
    return *size;
  }

  Status fetch(std::span<const RangeRead> reads) override {
    // Asked for from inside the file's own methods, the mutex below would
    // wait for ever on this very thread.
    if (calls_->called_back()) return fail(called_back_failure(FAILURE));
    // One seek and read at a time: the file's position is shared, and its
    // methods may give the interpreter lock up while they wait. The mutex
    // is taken before the lock, so a thread waiting for it holds no lock.
    std::lock_guard one_at_a_time(this_process_mutex());
    SourceCall call(calls_);
    for (const RangeRead& read : reads) {
      PLOM_FORWARD_IF_ERROR(call.unless_stopped(FAILURE));
      PLOM_FORWARD_IF_ERROR(fetch_one(call, read));
    }
    return {};
  }

 private:
  static constexpr const char* FAILURE = "Failed to read archive bytes from the file object";

  // The mutex of this process. One that a parent's thread held at a fork
  // stays held in the child for ever, so a child takes a fresh one and
  // leaves the parent's as it is (never unlocked nor destroyed). Chosen
  // under the interpreter lock, so that the child's threads agree on it.
  std::mutex& this_process_mutex() {
    Locked locked;
    const uint64_t generation = platform::fork_generation();
    if (generation != mutex_generation_) {
      static_cast<void>(mutex_.release());
      mutex_ = std::make_unique<std::mutex>();
      mutex_generation_ = generation;
    }
    return *mutex_;
  }

  Status fetch_one(SourceCall& call, const RangeRead& read) {
    Owned sought(PyObject_CallMethod(file_.get(), "seek", "K", static_cast<unsigned long long>(read.offset)));
    if (!sought) return fail(call.failure(FAILURE));
    size_t done = 0;
    while (done < read.out.size()) {
      auto count = readinto_ ? read_into(call, read.out.subspan(done)) : read_piece(call, read.out.subspan(done));
      PLOM_FORWARD_IF_ERROR(count);
      if (*count == 0) break;
      done += *count;
    }
    if (done < read.out.size()) {
      return fail(ArchiveError(std::string(FAILURE) + ": it ended at " + std::to_string(read.offset + done) +
                               ", before " + std::to_string(read.offset + read.out.size())));
    }
    return {};
  }

  // One readinto call, given a memoryview (as buffered readers give one) of
  // a fresh bytearray: the file may keep a view of it, and write through
  // that later, without touching `out`. It is zeroed, so that a count of
  // bytes never written gives the same bytes each time.
  Result<size_t> read_into(SourceCall& call, std::span<uint8_t> out) {
    const size_t wanted = std::min(out.size(), READINTO_PIECE);
    Owned buffer(PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(wanted)));
    if (!buffer) return fail(call.failure(FAILURE));
    std::memset(PyByteArray_AS_STRING(buffer.get()), 0, wanted);
    Owned view(PyMemoryView_FromObject(buffer.get()));
    if (!view) return fail(call.failure(FAILURE));
    Owned result(PyObject_CallOneArg(readinto_.get(), view.get()));
    if (!result) return fail(call.failure(FAILURE));
    const Py_ssize_t count = result.get() == Py_None ? 0 : PyLong_AsSsize_t(result.get());
    // The file may have released the view and resized the bytearray behind
    // it (memoryview.obj).
    if (count < 0 || size_t(count) > wanted || count > PyByteArray_GET_SIZE(buffer.get())) {
      PyErr_Clear();
      return fail(ArchiveError(std::string(FAILURE) + ": readinto gave no count of bytes"));
    }
    if (count != 0) std::memcpy(out.data(), PyByteArray_AS_STRING(buffer.get()), size_t(count));
    return size_t(count);
  }

  Result<size_t> read_piece(SourceCall& call, std::span<uint8_t> out) {
    Owned result(PyObject_CallMethod(file_.get(), "read", "n", Py_ssize_t(out.size())));
    if (!result) return fail(call.failure(FAILURE));
    Py_buffer view;
    if (PyObject_GetBuffer(result.get(), &view, PyBUF_SIMPLE) < 0) return fail(call.failure(FAILURE));
    const size_t count = std::min(size_t(view.len), out.size());
    if (count != 0) std::memcpy(out.data(), view.buf, count);
    PyBuffer_Release(&view);
    return count;
  }

  std::shared_ptr<SourceCalls> calls_;
  Owned file_;
  Owned readinto_;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  uint64_t mutex_generation_ = platform::fork_generation();
};

}  // namespace

std::optional<PythonSource> url_source(PyObject* url, PyObject* storage_options) {
  auto made = url_to_fs(url, storage_options);
  if (!made) return std::nullopt;
  Owned options(storage_options != nullptr ? PyDict_Copy(storage_options) : nullptr);
  if (storage_options != nullptr && !options) return std::nullopt;
  auto calls = std::make_shared<SourceCalls>();
  auto source = std::make_unique<UrlSource>(calls, Owned(Py_NewRef(url)), std::move(options),
                                            std::move(made->first), std::move(made->second));
  return PythonSource{std::move(source), std::move(calls)};
}

std::optional<PythonSource> file_object_source(PyObject* file) {
  // Refused here, with the object's own error, rather than as an archive's.
  Owned seekable(PyObject_CallMethod(file, "seek", "ii", 0, 2));
  if (!seekable) return std::nullopt;
  // Looked up once: only a missing attribute means "no readinto", never an
  // AttributeError raised inside one.
  Owned readinto(PyObject_GetAttrString(file, "readinto"));
  if (!readinto) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
  }
  auto calls = std::make_shared<SourceCalls>();
  auto source = std::make_unique<FileObjectSource>(calls, Owned(Py_NewRef(file)), std::move(readinto));
  return PythonSource{std::move(source), std::move(calls)};
}

}  // namespace plom::module
