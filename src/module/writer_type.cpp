#include "module/writer_type.h"

#include <cctype>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "module/binding.h"
#include "module/call_watcher.h"
#include "module/errors.h"
#include "module/options.h"
#include "module/source_date.h"
#include "module/thread_count.h"
#include "module/unlocked.h"
#include "platform/clock.h"
#include "platform/fork.h"
#include "write/policy.h"
#include "write/writer.h"

namespace plom::module {
namespace {

// add_fileobj reads its file object this much at a time.
constexpr Py_ssize_t FILE_OBJECT_READ_SIZE = Py_ssize_t(CHUNK_SIZE);

struct WriterObject {
  PyObject_HEAD
  std::unique_ptr<ArchiveWriter> writer;  // null once closed
  // A call is under way: the object's calls run without the interpreter
  // lock, and add_fileobj calls Python in the middle of its own, so another
  // thread or that Python code could call again. Such a call is refused.
  bool busy;
  // The status of members given as bytes or a file object.
  InputStatus member_status;
  // For a URL: the plom_upload.Upload that puts the local file there; else null.
  PyObject* upload;
  // The process that made it: its workers, locks and temporary file are
  // that process's, so a forked child leaves them alone.
  uint64_t fork_generation;
};

WriterObject* as_writer(PyObject* self) { return reinterpret_cast<WriterObject*>(self); }

bool made_in_this_process(const WriterObject* object) {
  return object->fork_generation == platform::fork_generation();
}

// The object's one call at a time, released whichever way the call ends.
class Busy {
 public:
  explicit Busy(WriterObject* object) {
    if (object->writer && !made_in_this_process(object)) {
      raise_message("Writer belongs to the process that made it: a forked child makes its own");
      return;
    }
    if (object->busy) {
      raise_message("Writer is busy: it was called during another of its calls");
      return;
    }
    if (!object->writer) {
      raise_message("Writer is closed");
      return;
    }
    object->busy = true;
    object_ = object;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() {
    if (object_ != nullptr) object_->busy = false;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  WriterObject* object_ = nullptr;
};

// Runs step(writer) without the lock, watched for Ctrl-C; null with the
// exception set when it failed, else None.
template <typename Step>
PyObject* run_step(WriterObject* object, Step&& step) {
  ArchiveWriter& writer = *object->writer;
  CallWatcher watcher;
  Status status = watcher.run_unlocked([&](Unlocked&) -> Status {
    writer.watch(&watcher);
    Status done = step(writer);
    writer.watch(nullptr);
    return done;
  });
  if (watcher.raise_if_stopped()) return nullptr;
  if (!status) {
    raise_archive_error(status.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// "s3://bucket/x.plom", "memory://x.plom": a scheme of two or more letters,
// digits, "+", "-" or "." before "://" (a Windows drive has one letter).
bool is_url(std::string_view output) {
  const size_t scheme_end = output.find("://");
  if (scheme_end == std::string_view::npos || scheme_end < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(output[0]))) return false;
  for (char c : output.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Removes a URL's local file; releases `upload` (owned). With the lock
// held; keeps any exception already set.
void discard_upload(PyObject* upload) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* discarded = PyObject_CallMethod(upload, "discard", nullptr);
  if (discarded == nullptr) PyErr_WriteUnraisable(upload);
  Py_XDECREF(discarded);
  Py_DECREF(upload);
  PyErr_Restore(type, value, traceback);
}

// Drops the writer, which leaves the output as it was, and the local file
// of a URL. With the lock held; keeps any exception already set.
void discard(WriterObject* object) {
  if (object->writer) {
    Unlocked unlocked;  // its workers may still be busy with blocks
    object->writer.reset();
  }
  if (object->upload != nullptr) {
    PyObject* upload = object->upload;
    object->upload = nullptr;
    discard_upload(upload);
  }
}

constexpr Option WRITER_OPTIONS[] = {
    LEVEL,
    DEDUP,
    // Each member's mode and time, as pack(metadata=True) records a file's.
    {"metadata", Flag<PackSettings>{&Arguments::settings, &PackSettings::metadata}},
};
constexpr const char* NEW_PARAMETERS[] = {"output", "level", "dedup", "metadata"};
constexpr const char* ADD_PARAMETERS[] = {"path", "data"};
constexpr const char* ADD_FILE_PARAMETERS[] = {"path", "source"};
constexpr const char* ADD_FILEOBJ_PARAMETERS[] = {"path", "fileobj"};
constexpr const char* EXIT_PARAMETERS[] = {"_exc_type", "_exc_val", "_exc_tb"};

constexpr Signature NEW{"__new__", "Writer", NEW_PARAMETERS, 1, std::size(WRITER_OPTIONS)};
constexpr Signature ADD{"add", "Writer", ADD_PARAMETERS, 2};
constexpr Signature ADD_FILE{"add_file", "Writer", ADD_FILE_PARAMETERS, 2};
constexpr Signature ADD_FILEOBJ{"add_fileobj", "Writer", ADD_FILEOBJ_PARAMETERS, 2};
constexpr Signature EXIT{"__exit__", "Writer", EXIT_PARAMETERS, 0};

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[std::size(NEW_PARAMETERS)];
    if (!bind_arguments(NEW, args, kwargs, slots)) return nullptr;
    std::optional<std::string_view> output = text_argument("output", slots[0]);
    if (!output) return nullptr;
    Arguments arguments;
    if (!check_options(NEW, WRITER_OPTIONS, std::span(slots).subspan(1), arguments)) return nullptr;
    PackSettings& settings = arguments.settings;
    const std::optional<unsigned> threads = thread_count();
    if (!threads) return nullptr;
    if (!source_date_epoch(settings.created)) return nullptr;
    const uint64_t created = settings.created.value_or(platform::unix_time_seconds());
    settings.created = created;

    PyObject* upload = nullptr;
    std::string local_path(*output);
    if (is_url(*output)) {
      PyObject* upload_module = PyImport_ImportModule("plom_upload");
      if (upload_module == nullptr) return nullptr;
      upload = PyObject_CallMethod(upload_module, "Upload", "O", slots[0]);
      Py_DECREF(upload_module);
      if (upload == nullptr) return nullptr;
      PyObject* local = PyObject_GetAttrString(upload, "local_path");
      std::optional<std::string_view> text = local ? text_argument("local_path", local) : std::nullopt;
      if (text) local_path = std::string(*text);
      Py_XDECREF(local);
      if (!text) {
        Py_DECREF(upload);
        return nullptr;
      }
    }

    auto created_writer = without_lock([&] {
      return ArchiveWriter::create(local_path, RunOptions{*threads, nullptr, nullptr}, settings);
    });
    if (!created_writer) {
      raise_archive_error(created_writer.error());
      if (upload != nullptr) discard_upload(upload);
      return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
      if (upload != nullptr) discard_upload(upload);
      return nullptr;
    }
    WriterObject* object = as_writer(self);
    new (&object->writer) std::unique_ptr<ArchiveWriter>(std::move(*created_writer));
    object->busy = false;
    object->member_status = {PLAIN_PERMISSIONS, uint32_t(PLAIN_PERMISSIONS), int64_t(created) * 1000000000};
    object->upload = upload;
    object->fork_generation = platform::fork_generation();
    return self;
  });
}

void writer_dealloc(PyObject* self) {
  WriterObject* object = as_writer(self);
  PyTypeObject* type = Py_TYPE(self);
  if (made_in_this_process(object)) {
    // Never closed: nothing is replaced.
    discard(object);
  } else {
    // The parent's: its workers may hold its locks here, and its file is
    // the parent's to finish or remove.
    (void)object->writer.release();
    Py_CLEAR(object->upload);
  }
  object->writer.~unique_ptr();
  type->tp_free(self);
  // Instances of a heap type hold a reference to it.
  Py_DECREF(type);
}

PyObject* add_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(ADD, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> path = text_argument("path", slots[0]);
    if (!path) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(slots[1], &view, PyBUF_SIMPLE) < 0) return nullptr;
    WriterObject* object = as_writer(self);
    PyObject* added = nullptr;
    if (Busy busy(object); busy) {
      // The buffer is held, so a bytearray cannot be resized under the copy.
      const auto bytes = std::span(static_cast<const uint8_t*>(view.buf), size_t(view.len));
      added = run_step(object, [&](ArchiveWriter& writer) { return writer.add(*path, bytes, object->member_status); });
    }
    PyBuffer_Release(&view);
    return added;
  });
}

PyObject* add_file_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(ADD_FILE, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> path = text_argument("path", slots[0]);
    if (!path) return nullptr;
    PyObject* source_object = PyOS_FSPath(slots[1]);
    if (source_object == nullptr) return nullptr;
    std::optional<std::string_view> source = text_argument("source", source_object);
    PyObject* added = nullptr;
    if (source) {
      WriterObject* object = as_writer(self);
      if (Busy busy(object); busy) {
        const std::string source_path(*source);
        added = run_step(object, [&](ArchiveWriter& writer) { return writer.add_file(*path, source_path); });
      }
    }
    Py_DECREF(source_object);
    return added;
  });
}

// One read of the file object: its bytes appended to the member being
// streamed. Nothing at its end; null with the exception set when the
// object misbehaves (raises, gives what is not bytes-like, or more than
// asked) or appending fails.
enum class ReadOutcome { more, ended, failed };
ReadOutcome read_once(WriterObject* object, PyObject* read) {
  PyObject* piece = PyObject_CallFunction(read, "n", FILE_OBJECT_READ_SIZE);
  if (piece == nullptr) return ReadOutcome::failed;
  Py_buffer view;
  if (PyObject_GetBuffer(piece, &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "fileobj.read() returned '%s', not a bytes-like object", Py_TYPE(piece)->tp_name);
    Py_DECREF(piece);
    return ReadOutcome::failed;
  }
  ReadOutcome outcome = ReadOutcome::more;
  if (view.len > FILE_OBJECT_READ_SIZE) {
    PyErr_Format(PyExc_ValueError, "fileobj.read(%zd) returned %zd bytes, more than asked", FILE_OBJECT_READ_SIZE,
                 view.len);
    outcome = ReadOutcome::failed;
  } else if (view.len == 0) {
    outcome = ReadOutcome::ended;
  } else {
    const auto bytes = std::span(static_cast<const uint8_t*>(view.buf), size_t(view.len));
    PyObject* appended = run_step(object, [&](ArchiveWriter& writer) { return writer.append(bytes); });
    if (appended == nullptr) outcome = ReadOutcome::failed;
    Py_XDECREF(appended);
  }
  PyBuffer_Release(&view);
  Py_DECREF(piece);
  return outcome;
}

PyObject* add_fileobj_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(ADD_FILEOBJ, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> path = text_argument("path", slots[0]);
    if (!path) return nullptr;
    PyObject* read = PyObject_GetAttrString(slots[1], "read");
    if (read == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument 'fileobj': '%s' object has no read()", Py_TYPE(slots[1])->tp_name);
      return nullptr;
    }
    WriterObject* object = as_writer(self);
    PyObject* added = nullptr;
    if (Busy busy(object); busy) {
      // The path is checked before the object is read at all.
      const std::string member_path(*path);
      added = run_step(object, [&](ArchiveWriter& writer) {
        return writer.start_member(member_path, object->member_status);
      });
      if (added != nullptr) {
        Py_CLEAR(added);
        ReadOutcome outcome;
        do {
          outcome = read_once(object, read);
        } while (outcome == ReadOutcome::more);
        if (outcome == ReadOutcome::ended) {
          added = run_step(object, [](ArchiveWriter& writer) { return writer.end_member(); });
        } else {
          // Half a member cannot be taken back: the writer writes no more.
          object->writer->abandon_member();
        }
      }
    }
    Py_DECREF(read);
    return added;
  });
}

// Writes the archive and puts it in the output's place (a URL's: uploads
// it); None. A writer already closed stays so.
PyObject* close_writer(WriterObject* object) {
  if (!object->writer && !object->busy) Py_RETURN_NONE;
  Busy busy(object);
  if (!busy) return nullptr;
  PyObject* closed = run_step(object, [](ArchiveWriter& writer) { return writer.finish(); });
  if (closed != nullptr && object->upload != nullptr) {
    Py_DECREF(closed);
    closed = PyObject_CallMethod(object->upload, "send", nullptr);
    Py_CLEAR(object->upload);
  }
  discard(object);
  if (closed == nullptr) return nullptr;
  Py_DECREF(closed);
  Py_RETURN_NONE;
}

PyObject* close_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return close_writer(as_writer(self)); });
}

PyObject* enter_method(PyObject* self, PyObject*) {
  if (!as_writer(self)->writer) {
    raise_message("Writer is closed");
    return nullptr;
  }
  return Py_NewRef(self);
}

// Closes the writer on a normal exit; after an exception, drops it, which
// leaves the output as it was. The exception is never suppressed.
PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3];
    if (!bind_arguments(EXIT, args, nargs, kwnames, slots)) return nullptr;
    WriterObject* object = as_writer(self);
    if (slots[0] == nullptr || slots[0] == Py_None) {
      PyObject* closed = close_writer(object);
      if (closed == nullptr) return nullptr;
      Py_DECREF(closed);
    } else {
      Busy busy(object);
      if (!busy) {
        // Closed already, or busy: nothing to drop here.
        PyErr_Clear();
        Py_RETURN_FALSE;
      }
      discard(object);
    }
    Py_RETURN_FALSE;
  });
}

PyMethodDef writer_methods[] = {
    {"add", as_method(add_method), METH_FASTCALL | METH_KEYWORDS,
     "add($self, path, data)\n--\n\nAdd a member holding data (a bytes-like object) at archive path path."},
    {"add_file", as_method(add_file_method), METH_FASTCALL | METH_KEYWORDS,
     "add_file($self, path, source)\n--\n\nAdd the file at source as the member at path, streamed a chunk at a "
     "time,\nwith its mode and time where the writer records them."},
    {"add_fileobj", as_method(add_fileobj_method), METH_FASTCALL | METH_KEYWORDS,
     "add_fileobj($self, path, fileobj)\n--\n\nAdd what fileobj.read() gives up to its end as the member at path, "
     "read and\ncompressed a MiB at a time."},
    {"close", as_method(close_method), METH_NOARGS,
     "close($self)\n--\n\nWrite the archive and put it in the output's place (a URL's: upload it)."},
    {"__enter__", as_method(enter_method), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(exit_method), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

char writer_doc[] =
    "Writer(output, *, level=3, dedup=False, metadata=False)\n--\n\nWrite an archive member by member, "
    "without a directory.\nThe archive replaces output when the writer is closed, or the with-block ends\n"
    "without an exception; output may be an fsspec URL, written locally and uploaded then.";

PyType_Slot writer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
    {Py_tp_doc, writer_doc},
    {Py_tp_methods, writer_methods},
    {0, nullptr},
};

// As Archive: "builtins.Writer", not subclassable, no attributes, outside
// the cyclic collector.
PyType_Spec writer_spec = {
    "builtins.Writer",
    int(sizeof(WriterObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    writer_slots,
};

}  // namespace

PyObject* writer_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&writer_spec);
  return type;
}

}  // namespace plom::module
