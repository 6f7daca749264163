#include "module/archive_type.h"

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "module/binding.h"
#include "module/errors.h"
#include "module/operations.h"
#include "platform/fork.h"

namespace plom::module {
namespace {

// Decoded blocks an open Archive keeps between calls, so that reading
// neighbouring small files does not decode their shared block each time.
constexpr size_t ARCHIVE_BLOCK_CACHE_BYTES = 32 * 1024 * 1024;

// What an open Archive owns; dropping it unmaps the file and frees the
// manifest and every cached block.
struct ArchiveState {
  explicit ArchiveState(MappedArchive opened)
      : archive(std::move(opened)),
        blocks(std::make_unique<BlockCache>(ARCHIVE_BLOCK_CACHE_BYTES)) {}
  MappedArchive archive;
  // Shared by every call on the object, from any thread: the cache decodes
  // outside its lock, so reads from several threads run side by side.
  std::unique_ptr<BlockCache> blocks;
};

struct ArchiveObject {
  PyObject_HEAD
  std::unique_ptr<ArchiveState> state;  // null once closed
  std::string path;                   // as the caller gave it; kept after closing
  // 0: idle; n > 0: n reading calls in progress; -1: closing. Calls run
  // without the interpreter lock, so other threads' calls overlap for real:
  // reads share the object, and closing while any read runs is refused with
  // "Already borrowed" rather than waited for, so nothing a read uses is
  // freed under it. On one thread, only code that the interpreter runs in
  // the middle of a call (a finalizer) can meet a busy counter.
  std::atomic<Py_ssize_t> borrows;
  // The process the borrows and the block cache belong to (see
  // adopt_after_fork).
  uint64_t fork_generation;
};

ArchiveObject* as_archive(PyObject* self) { return reinterpret_cast<ArchiveObject*>(self); }

// A forked child holds only the thread that forked, and that thread was not
// inside a call on the object: calls release the interpreter lock, which
// os.fork() holds. So in the child no borrow is really held, and the block
// cache's lock and pending decodes may belong to threads that do not exist
// there. On its first use in a new process the object forgets the borrows
// and takes a fresh cache; the parent's is never touched again (nor freed:
// its memory stays shared with the parent). Called with the lock held, so
// that the first call in the child adopts the object before any other.
void adopt_after_fork(ArchiveObject* object) {
  const uint64_t generation = platform::fork_generation();
  if (object->fork_generation == generation) return;
  if (object->state) {
    auto fresh = std::make_unique<BlockCache>(ARCHIVE_BLOCK_CACHE_BYTES);
    (void)object->state->blocks.release();
    object->state->blocks = std::move(fresh);
  }
  object->borrows = 0;
  object->fork_generation = generation;
}

// A reading call's share of the object, released when it goes out of scope,
// whichever way the call ends.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* self) {
    ArchiveObject* object = as_archive(self);
    adopt_after_fork(object);
    Py_ssize_t borrows = object->borrows.load();
    do {
      if (borrows == -1) {
        raise_message("Already mutably borrowed");
        return;
      }
    } while (!object->borrows.compare_exchange_weak(borrows, borrows + 1));
    object_ = object;
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (object_ != nullptr) --object_->borrows;
  }

  explicit operator bool() const { return object_ != nullptr; }

 private:
  ArchiveObject* object_ = nullptr;
};

// The source of a call that decodes blocks of an open object.
ArchiveSource kept_source(PyObject* self, ArchiveState& state) {
  return {as_archive(self)->path, &state.archive, state.blocks.get()};
}

// The state of an object still open; raises "Archive is closed" otherwise.
ArchiveState* state_unless_closed(PyObject* self) {
  ArchiveState* state = as_archive(self)->state.get();
  if (state == nullptr) raise_message("Archive is closed");
  return state;
}

constexpr const char* NEW_PARAMETERS[] = {"archive"};
constexpr const char* EXIT_PARAMETERS[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr const char* GET_PARAMETERS[] = {"file_path"};
constexpr const char* EXTRACT_PARAMETERS[] = {"output_dir"};

constexpr Signature NEW{"__new__", "Archive", NEW_PARAMETERS, 1};
constexpr Signature EXIT{"__exit__", "Archive", EXIT_PARAMETERS, 0};
constexpr Signature GET{"get", "Archive", GET_PARAMETERS, 1};
constexpr Signature EXTRACT{"extract", "Archive", EXTRACT_PARAMETERS, 1};

PyObject* archive_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(NEW, args, kwargs, slots)) return nullptr;
    std::optional<std::string_view> path = text_argument("archive", slots[0]);
    if (!path) return nullptr;
    std::optional<MappedArchive> archive = map_archive_or_raise(*path);
    if (!archive) return nullptr;
    // Everything that can throw happens before the object exists, so the
    // object is never seen half-built.
    auto state = std::make_unique<ArchiveState>(std::move(*archive));
    std::string stored_path(*path);

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    ArchiveObject* object = as_archive(self);
    new (&object->state) std::unique_ptr<ArchiveState>(std::move(state));
    new (&object->path) std::string(std::move(stored_path));
    new (&object->borrows) std::atomic<Py_ssize_t>(0);
    object->fork_generation = platform::fork_generation();
    return self;
  });
}

void archive_dealloc(PyObject* self) {
  ArchiveObject* object = as_archive(self);
  PyTypeObject* type = Py_TYPE(self);
  // A cache inherited from the parent process is left as it is.
  if (object->state && object->fork_generation != platform::fork_generation()) {
    (void)object->state->blocks.release();
  }
  object->state.~unique_ptr();
  object->path.~basic_string();
  object->borrows.~atomic();
  type->tp_free(self);
  // Instances of a heap type hold a reference to it.
  Py_DECREF(type);
}

PyObject* archive_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const ArchiveObject* object = as_archive(self);
    // The path goes in verbatim: no escaping of quotes or backslashes.
    std::string text = "Archive('" + object->path + (object->state ? "', open)" : "', closed)");
    PyObject* repr = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), nullptr);
    if (repr == nullptr) raise_creation_failure();
    return repr;
  });
}

PyObject* enter_method(PyObject* self, PyObject*) {
  if (as_archive(self)->borrows == -1 &&
      as_archive(self)->fork_generation == platform::fork_generation()) {
    raise_message("Already mutably borrowed");
    return nullptr;
  }
  return Py_NewRef(self);
}

PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3];
    if (!bind_arguments(EXIT, args, nargs, kwnames, slots)) return nullptr;
    ArchiveObject* object = as_archive(self);
    adopt_after_fork(object);
    Py_ssize_t idle = 0;
    if (!object->borrows.compare_exchange_strong(idle, -1)) {
      raise_message("Already borrowed");
      return nullptr;
    }
    object->state.reset();
    object->borrows = 0;
    // False: an exception raised inside the with block goes on.
    Py_RETURN_FALSE;
  });
}

// A reading method with one text argument: bound, a share of the object
// taken, the text checked, the object found still open, then one call.
template <const Signature& signature,
          PyObject* (*operation)(PyObject* self, ArchiveState&, std::string_view)>
PyObject* text_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(signature, args, nargs, kwnames, slots)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::optional<std::string_view> text = text_argument(signature.parameters[0], slots[0]);
    if (!text) return nullptr;
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr) return nullptr;
    return operation(self, *state, *text);
  });
}

// A reading method without arguments.
template <PyObject* (*operation)(PyObject* self, ArchiveState&)>
PyObject* plain_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr) return nullptr;
    return operation(self, *state);
  });
}

PyObject* get(PyObject* self, ArchiveState& state, std::string_view file_path) {
  return get_file(kept_source(self, state), file_path);
}
PyObject* extract(PyObject* self, ArchiveState& state, std::string_view output_dir) {
  return extract_archive(kept_source(self, state), output_dir);
}
PyObject* list(PyObject* self, ArchiveState& state) {
  return list_archive(ArchiveSource{as_archive(self)->path, &state.archive});
}
PyObject* info(PyObject* self, ArchiveState& state) {
  // The size is looked up by the stored path, afresh on every call.
  return describe_archive(ArchiveSource{as_archive(self)->path, &state.archive});
}

PyMethodDef archive_methods[] = {
    {"__enter__", as_method(enter_method), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(exit_method), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {"get", as_method(text_method<GET, get>), METH_FASTCALL | METH_KEYWORDS,
     "get($self, file_path)\n--\n\nGet a single file as bytes."},
    {"list", as_method(plain_method<list>), METH_NOARGS,
     "list($self)\n--\n\nList all files. Returns list of dicts."},
    {"extract", as_method(text_method<EXTRACT, extract>), METH_FASTCALL | METH_KEYWORDS,
     "extract($self, output_dir)\n--\n\nExtract all files to output_dir."},
    {"info", as_method(plain_method<info>), METH_NOARGS, "info($self)\n--\n\nGet archive info as a dict."},
    {nullptr, nullptr, 0, nullptr},
};

char archive_doc[] =
    "Archive(archive)\n--\n\nPersistent archive reader that keeps the manifest and mmap "
    "cached.\nUse as a context manager for multiple operations.";

PyType_Slot archive_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(archive_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(archive_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(archive_repr)},
    {Py_tp_doc, archive_doc},
    {Py_tp_methods, archive_methods},
    {0, nullptr},
};

// "builtins.Archive": the class's __module__ reads "builtins" and it prints
// as <class 'builtins.Archive'>. Without the base-type flag it cannot be
// subclassed; without dict, weak-list or GC slots its instances take no
// attributes, no weak references and stay out of the cyclic collector.
PyType_Spec archive_spec = {
    "builtins.Archive",
    int(sizeof(ArchiveObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    archive_slots,
};

}  // namespace

PyObject* archive_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&archive_spec);
  return type;
}

}  // namespace plom::module
