#include "module/python_source.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fork.h"

namespace plom::module {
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

// The pending exception as "TypeName: text", cleared. Ctrl-C is not lost
// with it: the interrupt is raised again, for the call to meet as it would
// have without us. Called with the lock.
std::string take_exception_text() {
  const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "unknown error";
  if (value != nullptr) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
    PyObject* shown = PyObject_Str(value);
    const char* name_text = name != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
    const char* shown_text = shown != nullptr ? PyUnicode_AsUTF8(shown) : nullptr;
    text = name_text != nullptr ? name_text : "Exception";
    if (shown_text != nullptr && *shown_text != '\0') text += std::string(": ") + shown_text;
    Py_XDECREF(name);
    Py_XDECREF(shown);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
  if (interrupted) PyErr_SetInterrupt();
  return text;
}

ArchiveError python_failure(const std::string& what) {
  return ArchiveError::with_cause(what, take_exception_text());
}

// Copies a bytes-like result into `read`, which it must fill exactly.
Status copy_result(PyObject* result, const RangeRead& read) {
  Py_buffer view;
  if (PyObject_GetBuffer(result, &view, PyBUF_SIMPLE) < 0) {
    return fail(python_failure("Failed to fetch archive bytes"));
  }
  const size_t given = size_t(view.len);
  if (given == read.out.size() && given != 0) std::memcpy(read.out.data(), view.buf, given);
  PyBuffer_Release(&view);
  if (given != read.out.size()) {
    return fail(ArchiveError("Failed to fetch archive bytes: " + std::to_string(read.out.size()) +
                             " bytes asked for at " + std::to_string(read.offset) + ", " +
                             std::to_string(given) + " given"));
  }
  return {};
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

// (file system, path) for `url`, or null with the exception set.
std::optional<std::pair<Owned, Owned>> url_to_fs(PyObject* url, PyObject* storage_options) {
  Owned core(PyImport_ImportModule("fsspec.core"));
  if (!core) {
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ImportError,
                      "Archive.from_url needs fsspec: install it with pip install 'plom[remote]' "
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
Status take_results(PyObject* results, size_t count, const std::function<Status(size_t, PyObject*)>& take) {
  if (!PyList_Check(results) || size_t(PyList_GET_SIZE(results)) != count) {
    return fail(ArchiveError("Failed to fetch archive bytes: cat_ranges gave no list of one result a range"));
  }
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(results, Py_ssize_t(i));
    // cat_ranges hands back a range's exception in its place.
    if (PyExceptionInstance_Check(item)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(item)), item);
      return fail(python_failure("Failed to fetch archive bytes"));
    }
    PLOM_FORWARD_IF_ERROR(take(i, item));
  }
  return {};
}

class UrlSource : public RangeSource {
 public:
  UrlSource(Owned url, Owned options, Owned fs, Owned path)
      : url_(std::move(url)), options_(std::move(options)), fs_(std::move(fs)),
        path_(std::move(path)), generation_(platform::fork_generation()) {}
  ~UrlSource() override {
    Locked locked;
    url_ = Owned();
    options_ = Owned();
    fs_ = Owned();
    path_ = Owned();
  }

  Result<SourceEnds> fetch_ends(uint64_t head, uint64_t tail) override {
    Locked locked;
    PLOM_FORWARD_IF_ERROR(renew_after_fork());
    // The tail as a suffix ("the last n bytes"), which needs no length.
    Owned starts(Py_BuildValue("[KL]", 0ULL, -static_cast<long long>(tail)));
    Owned ends(Py_BuildValue("[KO]", static_cast<unsigned long long>(head), Py_None));
    Owned paths(Py_BuildValue("[OO]", path_.get(), path_.get()));
    if (!starts || !ends || !paths) return fail(python_failure("Failed to fetch archive bytes"));
    Owned results(PyObject_CallMethod(fs_.get(), "cat_ranges", "OOO", paths.get(), starts.get(), ends.get()));
    if (!results) return fail(python_failure("Failed to fetch archive bytes"));
    SourceEnds fetched;
    Status taken = take_results(results.get(), 2, [&](size_t i, PyObject* item) -> Status {
      Py_buffer view;
      if (PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) < 0) return fail(python_failure("Failed to fetch archive bytes"));
      const auto* bytes = static_cast<const uint8_t*>(view.buf);
      const uint64_t given = uint64_t(view.len);
      if (i == 0) {
        fetched.head.append(bytes, size_t(std::min(given, head)));
      } else {
        // More than asked for is the whole archive, from a server that
        // ignores ranges: its end, and its length, are known then.
        if (given > tail) fetched.length = given;
        fetched.tail.append(bytes + (given > tail ? given - tail : 0), size_t(std::min(given, tail)));
      }
      PyBuffer_Release(&view);
      return {};
    });
    if (taken) return fetched;
    // A server may refuse the ranges of an archive shorter than they are:
    // its length tells.
    ArchiveError refused = std::move(taken).error();
    auto length = length_locked();
    if (!length || *length >= head) return fail(std::move(refused));
    fetched.length = *length;
    return fetched;
  }

  Result<uint64_t> length() override {
    Locked locked;
    PLOM_FORWARD_IF_ERROR(renew_after_fork());
    return length_locked();
  }

  Status fetch(std::span<const RangeRead> reads) override {
    if (reads.empty()) return {};
    Locked locked;
    PLOM_FORWARD_IF_ERROR(renew_after_fork());
    // One call, so that the file system sends the ranges side by side.
    Owned paths(PyList_New(Py_ssize_t(reads.size())));
    Owned starts(PyList_New(Py_ssize_t(reads.size())));
    Owned ends(PyList_New(Py_ssize_t(reads.size())));
    if (!paths || !starts || !ends) return fail(python_failure("Failed to fetch archive bytes"));
    for (size_t i = 0; i < reads.size(); ++i) {
      PyObject* start = PyLong_FromUnsignedLongLong(reads[i].offset);
      PyObject* end = PyLong_FromUnsignedLongLong(reads[i].offset + reads[i].out.size());
      if (start == nullptr || end == nullptr) {
        Py_XDECREF(start);
        Py_XDECREF(end);
        return fail(python_failure("Failed to fetch archive bytes"));
      }
      PyList_SET_ITEM(paths.get(), Py_ssize_t(i), Py_NewRef(path_.get()));
      PyList_SET_ITEM(starts.get(), Py_ssize_t(i), start);
      PyList_SET_ITEM(ends.get(), Py_ssize_t(i), end);
    }
    Owned results(PyObject_CallMethod(fs_.get(), "cat_ranges", "OOO", paths.get(), starts.get(), ends.get()));
    if (!results) return fail(python_failure("Failed to fetch archive bytes"));
    return take_results(results.get(), reads.size(),
                        [&](size_t i, PyObject* item) { return copy_result(item, reads[i]); });
  }

 private:
  // A file system's event loop and connections do not survive a fork: the
  // first call in a child makes it anew. Called with the lock held.
  Status renew_after_fork() {
    if (generation_ == platform::fork_generation()) return {};
    auto made = url_to_fs(url_.get(), options_.get());
    if (!made) return fail(python_failure("Failed to open the archive's file system again"));
    fs_ = std::move(made->first);
    path_ = std::move(made->second);
    generation_ = platform::fork_generation();
    return {};
  }

  Result<uint64_t> length_locked() {
    auto size = size_of(PyObject_CallMethod(fs_.get(), "size", "O", path_.get()));
    if (!size) return fail(python_failure("Failed to ask for the archive's length"));
    return *size;
  }

  Owned url_;
  Owned options_;  // a dict, or empty
  Owned fs_;
  Owned path_;
  uint64_t generation_;
};

class FileObjectSource : public RangeSource {
 public:
  explicit FileObjectSource(Owned file) : file_(std::move(file)) {}
  ~FileObjectSource() override {
    Locked locked;
    file_ = Owned();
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
    std::lock_guard one_at_a_time(mutex_);
    Locked locked;
    auto size = size_of(PyObject_CallMethod(file_.get(), "seek", "ii", 0, 2));
    if (!size) return fail(python_failure("Failed to read archive bytes from the file object"));
    return *size;
  }

  Status fetch(std::span<const RangeRead> reads) override {
    // One seek and read at a time: the file's position is shared, and its
    // methods may give the interpreter lock up while they wait. The mutex
    // is taken before the lock, so a thread waiting for it holds no lock.
    std::lock_guard one_at_a_time(mutex_);
    Locked locked;
    for (const RangeRead& read : reads) {
      PLOM_FORWARD_IF_ERROR(fetch_one(read));
    }
    return {};
  }

 private:
  Status fetch_one(const RangeRead& read) {
    Owned sought(PyObject_CallMethod(file_.get(), "seek", "K", static_cast<unsigned long long>(read.offset)));
    if (!sought) return fail(python_failure("Failed to read archive bytes from the file object"));
    size_t done = 0;
    while (done < read.out.size()) {
      const size_t wanted = read.out.size() - done;
      Owned result;
      if (has_readinto_) {
        Owned view(PyMemoryView_FromMemory(reinterpret_cast<char*>(read.out.data() + done),
                                           Py_ssize_t(wanted), PyBUF_WRITE));
        if (!view) return fail(python_failure("Failed to read archive bytes from the file object"));
        result = Owned(PyObject_CallMethod(file_.get(), "readinto", "O", view.get()));
        if (!result && PyErr_ExceptionMatches(PyExc_AttributeError)) {
          PyErr_Clear();
          has_readinto_ = false;
          continue;
        }
        if (!result) return fail(python_failure("Failed to read archive bytes from the file object"));
        const Py_ssize_t count = result.get() == Py_None ? 0 : PyLong_AsSsize_t(result.get());
        if (count < 0 || size_t(count) > wanted) {
          PyErr_Clear();
          return fail(ArchiveError("Failed to read archive bytes from the file object: readinto gave no count of bytes"));
        }
        if (count == 0) break;
        done += size_t(count);
      } else {
        result = Owned(PyObject_CallMethod(file_.get(), "read", "n", Py_ssize_t(wanted)));
        if (!result) return fail(python_failure("Failed to read archive bytes from the file object"));
        Py_buffer view;
        if (PyObject_GetBuffer(result.get(), &view, PyBUF_SIMPLE) < 0) {
          return fail(python_failure("Failed to read archive bytes from the file object"));
        }
        const size_t count = std::min(size_t(view.len), wanted);
        if (count != 0) std::memcpy(read.out.data() + done, view.buf, count);
        PyBuffer_Release(&view);
        if (count == 0) break;
        done += count;
      }
    }
    if (done < read.out.size()) {
      return fail(ArchiveError("Failed to read archive bytes from the file object: it ended at " +
                               std::to_string(read.offset + done) + ", before " +
                               std::to_string(read.offset + read.out.size())));
    }
    return {};
  }

  Owned file_;
  std::mutex mutex_;
  bool has_readinto_ = true;
};

}  // namespace

std::unique_ptr<RangeSource> url_source(PyObject* url, PyObject* storage_options) {
  auto made = url_to_fs(url, storage_options);
  if (!made) return nullptr;
  Owned options(storage_options != nullptr ? PyDict_Copy(storage_options) : nullptr);
  if (storage_options != nullptr && !options) return nullptr;
  return std::make_unique<UrlSource>(Owned(Py_NewRef(url)), std::move(options), std::move(made->first),
                                     std::move(made->second));
}

std::unique_ptr<RangeSource> file_object_source(PyObject* file) {
  // Refused here, with the object's own error, rather than as an archive's.
  Owned seekable(PyObject_CallMethod(file, "seek", "ii", 0, 2));
  if (!seekable) return nullptr;
  return std::make_unique<FileObjectSource>(Owned(Py_NewRef(file)));
}

}  // namespace plom::module
