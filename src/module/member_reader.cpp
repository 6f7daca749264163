#include "module/member_reader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "module/binding.h"
#include "module/errors.h"
#include "module/thread_count.h"
#include "module/unlocked.h"
#include "platform/fork.h"
#include "read/file_reader.h"
#include "read/link_resolution.h"

namespace plom::module {
namespace {

// A call waiting for its turn asks for Ctrl-C this often.
constexpr auto TURN_POLL_INTERVAL = std::chrono::milliseconds(50);

// What a stream owns while open. Its own cache: a stream outlives calls on
// its Archive, and may outlive the Archive's cache after a fork.
struct Member {
  std::shared_ptr<MappedArchive> archive;
  // The Python calls that the archive's source makes (file objects and
  // URLs), or null.
  std::shared_ptr<const SourceCalls> source_calls;
  // The file the stream reads (a link's path leads to it): the archive's
  // own entry, which lives as long as `archive`.
  const FileEntry* entry = nullptr;
  unsigned threads = 1;
  std::unique_ptr<BlockCache> blocks;
  // Null in a forked child until a call there makes it afresh.
  std::unique_ptr<FileReader> reader;
};

// One call at a time on a stream, as on a file: the others wait for their
// turn without the interpreter lock, which the call whose turn it is takes
// back when its native work is done. The mutex is held only briefly, and
// never while the interpreter lock is waited for.
struct Turns {
  std::mutex mutex;
  std::condition_variable passed;
  bool taken = false;  // guarded by mutex
};

struct ReaderObject {
  PyObject_HEAD
  std::unique_ptr<Member> member;  // null once closed
  Turns turns;
  uint64_t size;
  // Where the stream stands (past the end where a seek put it there), and
  // whether what reading on gives depends on the bytes before: read from 0,
  // the digest is still to be checked, or a failure met there stands.
  // Written with the interpreter lock held as a call ends: os.fork() holds
  // that lock, so a child finds them as the parent's last call left them,
  // whatever calls were in progress.
  uint64_t position;
  bool read_from_start;
  // The process the turn and the reader belong to.
  uint64_t fork_generation;
};

ReaderObject* as_reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

// A forked child holds only the thread that forked. A call in progress on
// another thread (holding the turn), or the decoding and hashing that the
// reader left running on the workers, may have been anywhere in the reader,
// its cache or the turn's lock. So in a new process the object takes a
// fresh lock and leaves the reader and its cache as they are, never touched
// again nor freed (their memory stays shared with the parent); the next
// call that reads or seeks makes them afresh. With the interpreter lock
// held, before any turn is taken in the process.
void adopt_after_fork(ReaderObject* object) {
  const uint64_t generation = platform::fork_generation();
  if (object->fork_generation == generation) return;
  new (&object->turns) Turns();
  if (object->member) {
    (void)object->member->reader.release();
    (void)object->member->blocks.release();
    object->member->archive->bytes().renew_after_fork();
  }
  object->fork_generation = generation;
}

// One call's turn on the stream, taken for as long as it lives; false with
// the exception set when Ctrl-C (or another signal's handler) raised while
// the call waited.
class Turn {
 public:
  explicit Turn(PyObject* self) : object_(as_reader(self)) {
    adopt_after_fork(object_);
    // From inside a call that reads the archive's source, the turn may be
    // held by a call waiting for the very source call this one interrupts.
    const Member* member = object_->member.get();
    if (member != nullptr && member->source_calls && member->source_calls->called_back()) {
      raise_message("Already borrowed: the stream was read from inside a call that reads its archive's source");
      return;
    }
    Turns& turns = object_->turns;
    {
      std::lock_guard lock(turns.mutex);
      if (!turns.taken) {
        turns.taken = taken_ = true;
        return;
      }
    }
    Unlocked unlocked;
    std::unique_lock lock(turns.mutex);
    while (!turns.passed.wait_for(lock, TURN_POLL_INTERVAL, [&] { return !turns.taken; })) {
      lock.unlock();
      {
        Relock relock(unlocked);
        if (PyErr_CheckSignals() < 0) return;
      }
      lock.lock();
    }
    turns.taken = taken_ = true;
  }
  ~Turn() {
    if (!taken_) return;
    Turns& turns = object_->turns;
    {
      std::lock_guard lock(turns.mutex);
      turns.taken = false;
    }
    turns.passed.notify_one();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  ReaderObject* object_;
  bool taken_ = false;
};

// The member of a stream still open; ValueError otherwise.
Member* open_member_of(ReaderObject* object) {
  if (!object->member) PyErr_SetString(PyExc_ValueError, "I/O operation on closed file.");
  return object->member.get();
}

// Reads through to `position` from where `reader` stands, as far as it can:
// a failure met on the way stands in the reader, for the next read to give.
void read_through_to(FileReader& reader, uint64_t position) {
  while (reader.position() < position) {
    Result<std::span<const uint8_t>> piece = reader.read_in_place(size_t(position - reader.position()));
    if (!piece || piece->empty()) return;
  }
}

// The member's reader, made afresh where the process has none yet (a forked
// child). Unless `sought` (a seek comes next), it stands at the stream's
// position, the bytes before read again where the check needs them.
FileReader* reader_of(ReaderObject* object, Member& member, bool sought) {
  if (member.reader) return member.reader.get();
  if (!member.blocks) member.blocks = std::make_unique<BlockCache>(BlockCache::LAST_BLOCK_ONLY);
  std::unique_ptr<FileReader> opened = without_lock([&] {
    return FileReader::open(*member.archive, *member.entry, *member.blocks, RunOptions{member.threads});
  });
  FileReader& reader = *opened;
  const uint64_t at = std::min(object->position, object->size);
  if (!sought && object->read_from_start) {
    without_lock([&] { read_through_to(reader, at); });
  } else if (!sought) {
    reader.seek(at);
  }
  member.reader = std::move(opened);
  return member.reader.get();
}

// Where the stream stands once `reader` has read, whichever way the read
// ended (a failure, an exception).
class StandWhereRead {
 public:
  StandWhereRead(ReaderObject* object, const FileReader& reader) : object_(object), reader_(reader) {}
  ~StandWhereRead() {
    object_->position = reader_.position();
    object_->read_from_start = reader_.checking() || reader_.failed();
  }
  StandWhereRead(const StandWhereRead&) = delete;
  StandWhereRead& operator=(const StandWhereRead&) = delete;

 private:
  ReaderObject* object_;
  const FileReader& reader_;
};

// The next bytes into `out`, read without the interpreter lock; nothing past
// the end.
std::optional<size_t> read_next(ReaderObject* object, Member& member, std::span<uint8_t> out) {
  if (object->position > object->size) return 0;
  FileReader* reader = reader_of(object, member, false);
  if (reader == nullptr) return std::nullopt;
  StandWhereRead stand(object, *reader);
  Result<size_t> read = without_lock([&] { return reader->read(out); });
  if (!read) {
    raise_archive_error(read.error());
    return std::nullopt;
  }
  return *read;
}

PyObject* readinto_method(PyObject* self, PyObject* buffer) {
  return guarded([&]() -> PyObject* {
    Turn turn(self);
    if (!turn) return nullptr;
    Member* member = open_member_of(as_reader(self));
    if (member == nullptr) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    std::optional<size_t> read;
    try {
      read = read_next(as_reader(self), *member, {static_cast<uint8_t*>(view.buf), size_t(view.len)});
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
    PyBuffer_Release(&view);
    if (!read) return nullptr;
    return PyLong_FromSize_t(*read);
  });
}

// read(size): a negative size reads the rest.
PyObject* read_method(PyObject* self, PyObject* size) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t asked = PyNumber_AsSsize_t(size, PyExc_OverflowError);
    if (asked == -1 && PyErr_Occurred()) return nullptr;
    Turn turn(self);
    if (!turn) return nullptr;
    ReaderObject* object = as_reader(self);
    Member* member = open_member_of(object);
    if (member == nullptr) return nullptr;
    if (asked == 0) return PyBytes_FromStringAndSize(nullptr, 0);
    // The rest at most, and at least one byte asked for, so that a read at
    // the end still reaches it and is checked there (an empty member's too).
    const uint64_t rest = object->position < object->size ? object->size - object->position : 0;
    const uint64_t most = std::min<uint64_t>(std::max<uint64_t>(rest, 1), PY_SSIZE_T_MAX);
    const size_t wanted = size_t(asked < 0 ? most : std::min(uint64_t(asked), most));
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(wanted));
    if (bytes == nullptr) return nullptr;
    std::optional<size_t> read;
    try {
      // Nobody else holds the new object yet: it is filled without the lock.
      read = read_next(object, *member, {reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)), wanted});
    } catch (...) {
      Py_DECREF(bytes);
      throw;
    }
    if (!read) {
      Py_DECREF(bytes);
      return nullptr;
    }
    if (*read < wanted && _PyBytes_Resize(&bytes, Py_ssize_t(*read)) < 0) return nullptr;
    return bytes;
  });
}

// seek(offset, whence), positions kept as io.BytesIO keeps them: anywhere
// from 0 on, past the end too; relative to the position or the end, one
// before 0 is 0.
PyObject* seek_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_Format(PyExc_TypeError, "seek expected 2 arguments, got %zd", nargs);
      return nullptr;
    }
    const Py_ssize_t whence = PyLong_AsSsize_t(args[1]);
    if (whence == -1 && PyErr_Occurred()) return nullptr;
    if (whence < 0 || whence > 2) {
      PyErr_Format(PyExc_ValueError, "invalid whence (%R, should be 0, 1 or 2)", args[1]);
      return nullptr;
    }
    const Py_ssize_t offset = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
    if (offset == -1 && PyErr_Occurred()) return nullptr;
    if (whence == 0 && offset < 0) {
      PyErr_Format(PyExc_ValueError, "negative seek position %zd", offset);
      return nullptr;
    }
    Turn turn(self);
    if (!turn) return nullptr;
    ReaderObject* object = as_reader(self);
    Member* member = open_member_of(object);
    if (member == nullptr) return nullptr;
    const uint64_t from = whence == 0 ? 0 : whence == 1 ? object->position : object->size;
    uint64_t to = 0;
    if (offset < 0) {
      const uint64_t back = uint64_t(0) - uint64_t(offset);
      to = back < from ? from - back : 0;
    } else if (from > uint64_t(PY_SSIZE_T_MAX - offset)) {
      PyErr_SetString(PyExc_OverflowError, "new position too large");
      return nullptr;
    } else {
      to = from + uint64_t(offset);
    }
    FileReader* reader = reader_of(object, *member, true);
    if (reader == nullptr) return nullptr;
    // Past the end a read gives nothing, as it would from a file.
    without_lock([&] { reader->seek(std::min(to, object->size)); });
    object->position = to;
    object->read_from_start = reader->checking();
    return PyLong_FromUnsignedLongLong(to);
  });
}

PyObject* tell_method(PyObject* self, PyObject*) {
  Turn turn(self);
  if (!turn || open_member_of(as_reader(self)) == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(as_reader(self)->position);
}

PyObject* close_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // After the reads in progress.
    Turn turn(self);
    if (!turn) return nullptr;
    // Decoding ahead stops before the bytes go; workers decoding ahead may
    // fetch, which takes the lock: they finish without it.
    std::unique_ptr<Member> member = std::move(as_reader(self)->member);
    without_lock([&] { member.reset(); });
    Py_RETURN_NONE;
  });
}

void reader_dealloc(PyObject* self) {
  ReaderObject* object = as_reader(self);
  PyTypeObject* type = Py_TYPE(self);
  // No call holds the object; a reader inherited from the parent process is
  // left as it is.
  adopt_after_fork(object);
  if (object->member) without_lock([&] { object->member.reset(); });
  object->member.~unique_ptr();
  object->turns.~Turns();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef reader_methods[] = {
    {"readinto", readinto_method, METH_O, "readinto($self, buffer)\n--\n\n"},
    {"read", read_method, METH_O, "read($self, size)\n--\n\n"},
    {"seek", as_method(seek_method), METH_FASTCALL,
     "seek($self, offset, whence)\n--\n\n"},
    {"tell", tell_method, METH_NOARGS, "tell($self)\n--\n\n"},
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

PyObject* open_member(std::shared_ptr<MappedArchive> archive, std::shared_ptr<const SourceCalls> source_calls,
                      std::string_view path) {
  const std::optional<unsigned> threads = thread_count();
  if (!threads) return nullptr;
  auto member = std::make_unique<Member>();
  member->archive = std::move(archive);
  member->source_calls = std::move(source_calls);
  member->threads = *threads;
  member->blocks = std::make_unique<BlockCache>(BlockCache::LAST_BLOCK_ONLY);
  auto entry = without_lock([&]() -> Result<const FileEntry*> {
    auto found = find_file_through_link(*member->archive, path);
    PLOM_FORWARD_IF_ERROR(found);
    member->reader = FileReader::open(*member->archive, **found, *member->blocks, RunOptions{*threads});
    return found;
  });
  if (!entry) {
    raise_archive_error(entry.error());
    return nullptr;
  }
  member->entry = *entry;
  const uint64_t size = member->reader->size();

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
  ReaderObject* object = as_reader(self);
  new (&object->member) std::unique_ptr<Member>(std::move(member));
  new (&object->turns) Turns();
  object->size = size;
  object->position = 0;
  object->read_from_start = true;
  object->fork_generation = platform::fork_generation();
  PyObject* name = PyUnicode_DecodeUTF8(path.data(), Py_ssize_t(path.size()), nullptr);
  PyObject* stream = name == nullptr ? nullptr : PyObject_CallFunctionObjArgs(stream_class, self, name, nullptr);
  Py_XDECREF(name);
  Py_DECREF(self);
  Py_DECREF(stream_class);
  return stream;
}

}  // namespace plom::module
