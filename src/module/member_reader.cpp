/*
 * Opens a stored file and wraps it in a Python object that the stream class reads through.
 * open_member opens the reader without the interpreter lock, moves it into a new ReaderObject and
 * hands that to MemberStream. Methods that read or position take a Use first, which refuses a
 * closed or busy object and holds the busy flag until they return. Closing and deallocation both
 * destroy the Member with the lock given up, since decoding threads may need it to finish.
 */
#include "module/member_reader.h"

#include <atomic>
#include <new>
#include <optional>
#include <string>

#include "module/binding.h"
#include "module/errors.h"
#include "module/thread_count.h"
#include "module/unlocked.h"
#include "read/file_reader.h"

namespace plom::module {
namespace {

// What a stream owns while open. Its own cache: a stream outlives calls on
// its Archive, and may outlive the Archive's cache after a fork.
struct Member {
  // Field order matters: members are destroyed last to first, so the reader goes before the cache
  // and the archive it was opened on.
  std::shared_ptr<const MappedArchive> archive;
  std::unique_ptr<BlockCache> blocks;
  std::unique_ptr<FileReader> reader;
};

// Allocated by the interpreter, which runs no C++ constructors: open_member builds both fields in
// place and reader_dealloc destroys them by hand.
struct ReaderObject {
  PyObject_HEAD
  std::unique_ptr<Member> member;  // null once closed
  // A reader serves one thread at a time; a second one is refused.
  std::atomic<bool> busy;
};

ReaderObject* as_reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

// The open reader, taken for one call; ValueError once closed.
class Use {
 public:
  explicit Use(PyObject* self) : object_(as_reader(self)) {
    if (!object_->member) {
      PyErr_SetString(PyExc_ValueError, "I/O operation on closed file.");
      return;
    }
    bool idle = false;
    // readinto and seek give up the interpreter lock midway, so another thread can arrive here
    // while the flag is set; the exchange lets one in and turns the other away without waiting.
    if (!object_->busy.compare_exchange_strong(idle, true)) {
      raise_message("Already borrowed");
      return;
    }
    taken_ = true;
  }
  ~Use() {
    // A refused Use must leave the flag alone, as it belongs to the call still running.
    if (taken_) object_->busy = false;
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return taken_; }
  // Valid only after the Use tested true; otherwise member may be null.
  FileReader& reader() { return *object_->member->reader; }

 private:
  ReaderObject* object_;
  bool taken_ = false;
};

PyObject* readinto_method(PyObject* self, PyObject* buffer) {
  return guarded([&]() -> PyObject* {
    Use use(self);
    if (!use) return nullptr;
    Py_buffer view;
    // Contiguous and writable, so one span covers it all. Holding the view also keeps a bytearray
    // from being resized while the lock is away.
    if (PyObject_GetBuffer(buffer, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    std::span<uint8_t> out(static_cast<uint8_t*>(view.buf), size_t(view.len));
    Result<size_t> read = without_lock([&] { return use.reader().read(out); });
    // Released with the lock back, and before the result is looked at, so a failed read gives the
    // buffer up too.
    PyBuffer_Release(&view);
    if (!read) {
      raise_archive_error(read.error());
      return nullptr;
    }
    return PyLong_FromSize_t(*read);
  });
}

PyObject* seek_method(PyObject* self, PyObject* position) {
  return guarded([&]() -> PyObject* {
    Use use(self);
    if (!use) return nullptr;
    const unsigned long long to = PyLong_AsUnsignedLongLong(position);
    // The error value is also a valid number, 2^64 - 1, so only a pending exception tells them
    // apart; a negative position ends here with OverflowError.
    if (to == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    FileReader& reader = use.reader();
    // Past the end a read gives nothing, as it would from a file.
    const uint64_t at = std::min<uint64_t>(to, reader.size());
    // Returns the clamped position rather than the one asked for: with a size of 100, seeking to
    // 250 gives 100.
    without_lock([&] { reader.seek(at); });
    return PyLong_FromUnsignedLongLong(at);
  });
}

PyObject* tell_method(PyObject* self, PyObject*) {
  Use use(self);
  if (!use) return nullptr;
  return PyLong_FromUnsignedLongLong(use.reader().position());
}

PyObject* size_method(PyObject* self, PyObject*) {
  Use use(self);
  if (!use) return nullptr;
  return PyLong_FromUnsignedLongLong(use.reader().size());
}

// Takes no Use, since closing twice is allowed: the second call finds member null and still
// returns None.
PyObject* close_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ReaderObject* object = as_reader(self);
    if (object->busy) {
      raise_message("Already borrowed");
      return nullptr;
    }
    // Decoding ahead stops before the bytes go.
    std::unique_ptr<Member> member = std::move(object->member);
    // The object already counts as closed when the lock goes, so a thread that gets in meanwhile
    // gets ValueError, not a reader being destroyed.
    without_lock([&] { member.reset(); });
    Py_RETURN_NONE;
  });
}

void reader_dealloc(PyObject* self) {
  ReaderObject* object = as_reader(self);
  PyTypeObject* type = Py_TYPE(self);
  // Workers decoding ahead may fetch, which takes the lock: they finish
  // without it.
  if (object->member) without_lock([&] { object->member.reset(); });
  object->member.~unique_ptr();
  object->busy.~atomic();
  type->tp_free(self);
  // An instance of a heap type holds a reference to its type; it goes last because tp_free is read
  // from the type.
  Py_DECREF(type);
}

PyMethodDef reader_methods[] = {
    {"readinto", readinto_method, METH_O, "readinto($self, buffer)\n--\n\n"},
    {"seek", seek_method, METH_O, "seek($self, position)\n--\n\n"},
    {"tell", tell_method, METH_NOARGS, "tell($self)\n--\n\n"},
    {"size", size_method, METH_NOARGS, "size($self)\n--\n\n"},
    {"close", close_method, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {0, nullptr},
};

// Made by Archive.open alone: no constructor of its own.
PyType_Spec reader_spec = {
    "plom.MemberReader",
    int(sizeof(ReaderObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    reader_slots,
};

// Made on first use and kept for the life of the process; a failure leaves null, so the next call
// tries again.
PyObject* reader_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&reader_spec);
  return type;
}

}  // namespace

// The Member is complete before any Python object exists, so a failed open has only the unique_ptr
// to unwind.
PyObject* open_member(std::shared_ptr<const MappedArchive> archive, std::string_view path) {
  const std::optional<unsigned> threads = thread_count();
  if (!threads) return nullptr;
  auto member = std::make_unique<Member>();
  member->archive = std::move(archive);
  member->blocks = std::make_unique<BlockCache>(BlockCache::LAST_BLOCK_ONLY);
  auto reader = without_lock([&] {
    return FileReader::open(*member->archive, path, *member->blocks, RunOptions{*threads});
  });
  if (!reader) {
    raise_archive_error(reader.error());
    return nullptr;
  }
  member->reader = std::move(*reader);

  PyObject* stream_module = PyImport_ImportModule("plom_stream");
  if (stream_module == nullptr) return nullptr;
  PyObject* stream_class = PyObject_GetAttrString(stream_module, "MemberStream");
  Py_DECREF(stream_module);
  if (stream_class == nullptr) return nullptr;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(reader_type());
  PyObject* self = type == nullptr ? nullptr : type->tp_alloc(type, 0);
  if (self == nullptr) {
    Py_DECREF(stream_class);
    return nullptr;
  }
  // From here reader_dealloc may run: both fields are constructed before anything can drop the
  // object.
  new (&as_reader(self)->member) std::unique_ptr<Member>(std::move(member));
  new (&as_reader(self)->busy) std::atomic<bool>(false);
  PyObject* name = PyUnicode_DecodeUTF8(path.data(), Py_ssize_t(path.size()), nullptr);
  PyObject* stream = name == nullptr ? nullptr : PyObject_CallFunctionObjArgs(stream_class, self, name, nullptr);
  Py_XDECREF(name);
  // Our own reference goes whether or not a stream was made; if the name failed to decode it is
  // the last, and reader_dealloc frees the Member.
  Py_DECREF(self);
  Py_DECREF(stream_class);
  return stream;
}

}  // namespace plom::module
