#include "module/archive_type.h"

#include <atomic>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <structmember.h>

#include "module/binding.h"
#include "module/errors.h"
#include "module/files_ahead.h"
#include "module/member_reader.h"
#include "module/mount.h"
#include "module/operations.h"
#include "module/options.h"
#include "module/python_source.h"
#include "module/unlocked.h"
#include "platform/fork.h"
#include "platform/units.h"

namespace plom::module {
namespace {

// Decoded blocks an open Archive keeps between calls, so that reading
// neighbouring small files does not decode their shared block each time.
// Reads of single small files in random order over a default archive gain
// only where the cache holds a good part of its blocks: on the interpreter's
// library directory (330 MiB of small files), 32 MiB reads 2,300 of them a
// second, 128 MiB 4,500, 256 MiB 13,000. So by default the cache starts at
// ARCHIVE_BLOCK_CACHE_BYTES, which a reader in storage order never passes,
// and grows up to ARCHIVE_BLOCK_CACHE_GROWTH_LIMIT only where reads keep
// coming back for blocks it let go. Archive(path, cache_size=...) fixes the
// bound instead, up to MAX_ARCHIVE_BLOCK_CACHE_BYTES.
constexpr size_t ARCHIVE_BLOCK_CACHE_BYTES = 32 * MiB;
constexpr size_t ARCHIVE_BLOCK_CACHE_GROWTH_LIMIT = 256 * MiB;
constexpr uint64_t MAX_ARCHIVE_BLOCK_CACHE_BYTES = uint64_t(1) << 40;

// How large an Archive's block cache may be: from `capacity`, growing up to
// `growth_limit` (see BlockCache).
struct CacheBounds {
  size_t capacity = ARCHIVE_BLOCK_CACHE_BYTES;
  size_t growth_limit = ARCHIVE_BLOCK_CACHE_GROWTH_LIMIT;
};

// What an open Archive owns; dropping it unmaps the file (or lets its
// source go) and frees the manifest and every cached block. Streams from
// Archive.open share it, so that closing the object leaves them readable.
struct ArchiveState {
  ArchiveState(MappedArchive opened, std::shared_ptr<SourceCalls> calls, CacheBounds cache_bounds)
      : source_calls(std::move(calls)),
        archive(std::move(opened)),
        cache_bounds(cache_bounds),
        blocks(std::make_unique<BlockCache>(cache_bounds.capacity, cache_bounds.growth_limit)) {}
  // The Python calls of the source the archive is fetched from; null for a
  // mapped file.
  std::shared_ptr<SourceCalls> source_calls;
  MappedArchive archive;
  CacheBounds cache_bounds;
  // Shared by every call on the object, from any thread: the cache decodes
  // outside its lock, so reads from several threads run side by side.
  std::unique_ptr<BlockCache> blocks;
};

// Where the archive came from, which decides how it pickles.
enum class Origin { path, url, file_object };

struct ArchiveObject {
  PyObject_HEAD
  std::shared_ptr<ArchiveState> state;  // null once closed
  // As the caller gave it (a path or a URL; a file object's repr); kept
  // after closing.
  std::string path;
  Origin origin;
  PyObject* storage_options;  // owned: a URL's dict, else null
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
  // A mapped file's identity (file_identity) as it was when mapped; null
  // for a URL or a file object, or where it could not be told for sure.
  PyObject* mapped_file;
  // The weak references to the object (plom_pickle's table holds some).
  PyObject* weak_references;
};

ArchiveObject* as_archive(PyObject* self) { return reinterpret_cast<ArchiveObject*>(self); }

// What tells the file at `path` from one that replaced or rewrote it:
// (st_dev, st_ino, st_size, st_mtime_ns) of os.stat. Null with no
// exception set where the path cannot be looked at (OSError, or ValueError
// for a path that os.stat refuses, one with a NUL): opening it reports that
// failure in its own words. Null with the exception on any other failure.
PyObject* file_identity(PyObject* path) {
  PyObject* os = PyImport_ImportModule("os");
  if (os == nullptr) return nullptr;
  PyObject* stat = PyObject_CallMethod(os, "stat", "O", path);
  Py_DECREF(os);
  if (stat == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
    return nullptr;
  }
  constexpr const char* FIELDS[] = {"st_dev", "st_ino", "st_size", "st_mtime_ns"};
  PyObject* identity = PyTuple_New(std::size(FIELDS));
  for (Py_ssize_t i = 0; identity != nullptr && i < Py_ssize_t(std::size(FIELDS)); ++i) {
    PyObject* field = PyObject_GetAttrString(stat, FIELDS[i]);
    if (field == nullptr) Py_CLEAR(identity);
    else PyTuple_SET_ITEM(identity, i, field);
  }
  Py_DECREF(stat);
  return identity;
}

// `before` (owned, or null), an identity of the file at `path` taken
// earlier, if the file there is still that one; else null, with an
// exception set only where file_identity set one.
PyObject* unchanged_identity(PyObject* before, PyObject* path) {
  if (before == nullptr) return nullptr;
  PyObject* now = file_identity(path);
  const int same = now != nullptr ? PyObject_RichCompareBool(before, now, Py_EQ) : 0;
  Py_XDECREF(now);
  if (same <= 0) Py_CLEAR(before);
  return before;
}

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
    const CacheBounds bounds = object->state->cache_bounds;
    auto fresh = std::make_unique<BlockCache>(bounds.capacity, bounds.growth_limit);
    (void)object->state->blocks.release();
    object->state->blocks = std::move(fresh);
    object->state->archive.bytes().renew_after_fork();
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

// Whether this thread is inside a call that the object's source makes into
// Python: calling the object from there would wait for the call it
// interrupts. Raises "Already borrowed: ..." if so.
bool called_back_from_source(const ArchiveState& state) {
  if (!state.source_calls || !state.source_calls->called_back()) return false;
  raise_message("Already borrowed: the Archive was called from inside a call that reads its source");
  return true;
}

// A reading call's `result` (null with an exception set, or not), unless a
// call of the source into Python was stopped meanwhile by an exception that
// is not an Exception (Ctrl-C): that exception is raised instead.
PyObject* unless_source_stopped(ArchiveState& state, PyObject* result) {
  if (!state.source_calls || !state.source_calls->raise_stop()) return result;
  Py_XDECREF(result);
  return nullptr;
}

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

constexpr const char* NEW_PARAMETERS[] = {"archive", "cache_size"};
constexpr const char* FROM_FILE_PARAMETERS[] = {"fileobj"};
constexpr const char* OPEN_PARAMETERS[] = {"path"};
constexpr const char* EXIT_PARAMETERS[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr const char* GET_PARAMETERS[] = {"file_path"};
constexpr const char* GET_MANY_PARAMETERS[] = {"paths"};
constexpr const char* ITER_FILES_PARAMETERS[] = {"members"};
// Archive.extract takes extract's options but progress.
constexpr Option EXTRACT_OPTIONS[] = {LINKS, SPECIAL_BITS, MEMBERS};
constexpr const char* EXTRACT_PARAMETERS[] = {"output_dir", EXTRACT_OPTIONS[0].name, EXTRACT_OPTIONS[1].name,
                                              EXTRACT_OPTIONS[2].name};
constexpr Option VERIFY_OPTIONS[] = {PROGRESS};
constexpr const char* VERIFY_PARAMETERS[] = {VERIFY_OPTIONS[0].name};
constexpr const char* MOUNT_PARAMETERS[] = {"mountpoint", "mounted", "allow_other"};

constexpr Signature NEW{"__new__", "Archive", NEW_PARAMETERS, 1, 1};
constexpr Signature EXIT{"__exit__", "Archive", EXIT_PARAMETERS, 0};
constexpr Signature GET{"get", "Archive", GET_PARAMETERS, 1};
constexpr Signature GET_MANY{"get_many", "Archive", GET_MANY_PARAMETERS, 1};
constexpr Signature ITER_FILES{"iter_files", "Archive", ITER_FILES_PARAMETERS, 0};
constexpr Signature EXTRACT{"extract", "Archive", EXTRACT_PARAMETERS, 1, std::size(EXTRACT_OPTIONS)};
constexpr Signature VERIFY{"verify", "Archive", VERIFY_PARAMETERS, 0, std::size(VERIFY_OPTIONS)};
constexpr Signature FROM_FILE{"from_file", "Archive", FROM_FILE_PARAMETERS, 1};
constexpr Signature OPEN{"open", "Archive", OPEN_PARAMETERS, 1};
constexpr Signature GETINFO{"getinfo", "Archive", OPEN_PARAMETERS, 1};
constexpr Signature MOUNT{"_mount", "Archive", MOUNT_PARAMETERS, 2};

// A new open object over `archive`; `storage_options` is borrowed.
PyObject* make_archive(PyTypeObject* type, MappedArchive archive, std::shared_ptr<SourceCalls> source_calls,
                       std::string_view path, Origin origin, PyObject* storage_options,
                       CacheBounds cache_bounds = {}) {
  // Everything that can throw happens before the object exists, so the
  // object is never seen half-built.
  auto state = std::make_shared<ArchiveState>(std::move(archive), std::move(source_calls), cache_bounds);
  std::string stored_path(path);

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  ArchiveObject* object = as_archive(self);
  new (&object->state) std::shared_ptr<ArchiveState>(std::move(state));
  new (&object->path) std::string(std::move(stored_path));
  object->origin = origin;
  object->storage_options = Py_XNewRef(storage_options);
  new (&object->borrows) std::atomic<Py_ssize_t>(0);
  object->fork_generation = platform::fork_generation();
  object->mapped_file = nullptr;
  object->weak_references = nullptr;
  return self;
}

// cache_size: an int from 0 to MAX_ARCHIVE_BLOCK_CACHE_BYTES (a bool is no
// number here), a fixed bound; None or not given, the default that grows.
std::optional<CacheBounds> cache_size_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return CacheBounds{};
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "Archive() argument 'cache_size' must be int or None, not %s",
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  int overflow = 0;
  const long long bytes = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (bytes == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0 || bytes < 0 || uint64_t(bytes) > MAX_ARCHIVE_BLOCK_CACHE_BYTES) {
    PyErr_Format(PyExc_ValueError, "Archive() argument 'cache_size' must be between 0 and %llu, got %R",
                 static_cast<unsigned long long>(MAX_ARCHIVE_BLOCK_CACHE_BYTES), value);
    return std::nullopt;
  }
  return CacheBounds{size_t(bytes), size_t(bytes)};
}

PyObject* archive_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2] = {};
    if (!bind_arguments(NEW, args, kwargs, slots)) return nullptr;
    std::optional<std::string_view> path = text_argument("archive", slots[0]);
    if (!path) return nullptr;
    const std::optional<CacheBounds> cache_bounds = cache_size_argument(slots[1]);
    if (!cache_bounds) return nullptr;
    // The file found there before and after mapping is surely the one
    // mapped; where it changed meanwhile the object is never reused.
    PyObject* before = file_identity(slots[0]);
    if (before == nullptr && PyErr_Occurred()) return nullptr;
    std::optional<MappedArchive> archive = map_archive_or_raise(*path);
    if (!archive) {
      Py_XDECREF(before);
      return nullptr;
    }
    PyObject* mapped_file = unchanged_identity(before, slots[0]);
    if (mapped_file == nullptr && PyErr_Occurred()) return nullptr;
    PyObject* self = make_archive(type, std::move(*archive), nullptr, *path, Origin::path, nullptr, *cache_bounds);
    if (self == nullptr) {
      Py_XDECREF(mapped_file);
      return nullptr;
    }
    as_archive(self)->mapped_file = mapped_file;
    return self;
  });
}

// A new open object over `source`, opened without the lock; RuntimeError on
// failure, or the exception that stopped a call of the source.
PyObject* open_source(PyTypeObject* type, PythonSource source, std::string_view name, Origin origin,
                      PyObject* storage_options) {
  Result<MappedArchive> archive = without_lock([&] { return MappedArchive::open(std::move(source.source)); });
  if (source.calls->raise_stop()) return nullptr;
  if (!archive) {
    raise_archive_error(archive.error());
    return nullptr;
  }
  return make_archive(type, std::move(*archive), std::move(source.calls), name, origin, storage_options);
}

// Archive.from_url(url, /, **storage_options)
PyObject* from_url_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (nargs != 1) {
      PyErr_Format(PyExc_TypeError, "Archive.from_url() takes exactly 1 positional argument (%zd given)", nargs);
      return nullptr;
    }
    std::optional<std::string_view> url = text_argument("url", args[0]);
    if (!url) return nullptr;
    PyObject* options = PyDict_New();
    if (options == nullptr) return nullptr;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      if (PyDict_SetItem(options, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
        Py_DECREF(options);
        return nullptr;
      }
    }
    std::optional<PythonSource> source = url_source(args[0], options);
    PyObject* made = source ? open_source(reinterpret_cast<PyTypeObject*>(cls), std::move(*source), *url,
                                          Origin::url, options)
                            : nullptr;
    Py_DECREF(options);
    return made;
  });
}

PyObject* from_file_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(FROM_FILE, args, nargs, kwnames, slots)) return nullptr;
    PyObject* shown = PyObject_Repr(slots[0]);
    if (shown == nullptr) return nullptr;
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(shown, &length);
    std::string name = text != nullptr ? std::string(text, size_t(length)) : std::string();
    Py_DECREF(shown);
    if (text == nullptr) return nullptr;
    std::optional<PythonSource> source = file_object_source(slots[0]);
    if (!source) return nullptr;
    return open_source(reinterpret_cast<PyTypeObject*>(cls), std::move(*source), name, Origin::file_object,
                       nullptr);
  });
}

// Pickled as its source: plom._reopen_archive(path_or_url, storage_options),
// the options None for a path. The type's own name ("builtins.Archive")
// cannot be found by pickle. The object is noted in plom_pickle's table, so
// that unpickling it in this process gives it back.
PyObject* reduce_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const ArchiveObject* object = as_archive(self);
    if (object->origin == Origin::file_object) {
      PyErr_SetString(PyExc_TypeError,
                      "cannot pickle an Archive made by Archive.from_file: its file object cannot be "
                      "sent to another process; pickle an Archive of a path or a URL instead");
      return nullptr;
    }
    PyObject* module = PyImport_ImportModule("plom");
    if (module == nullptr) return nullptr;
    PyObject* reopen = PyObject_GetAttrString(module, "_reopen_archive");
    Py_DECREF(module);
    if (reopen == nullptr) return nullptr;
    PyObject* options = object->storage_options != nullptr ? object->storage_options : Py_None;
    PyObject* source = PyUnicode_DecodeUTF8(object->path.data(), Py_ssize_t(object->path.size()), nullptr);
    PyObject* table = source == nullptr ? nullptr : PyImport_ImportModule("plom_pickle");
    PyObject* noted =
        table == nullptr ? nullptr : PyObject_CallMethod(table, "remember", "OOO", self, source, options);
    PyObject* reduced = noted == nullptr ? nullptr : Py_BuildValue("(O(OO))", reopen, source, options);
    Py_XDECREF(noted);
    Py_XDECREF(table);
    Py_XDECREF(source);
    Py_DECREF(reopen);
    return reduced;
  });
}

// Whether an unpickled Archive of the same source may be this object: it
// is open, and a mapped file is still the one that it mapped (not
// rewritten or replaced since).
PyObject* reusable_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ArchiveObject* object = as_archive(self);
    if (object->origin != Origin::path) return PyBool_FromLong(object->state != nullptr);
    if (object->mapped_file == nullptr) Py_RETURN_FALSE;
    PyObject* path = PyUnicode_DecodeUTF8(object->path.data(), Py_ssize_t(object->path.size()), nullptr);
    if (path == nullptr) return nullptr;
    PyObject* same = unchanged_identity(Py_NewRef(object->mapped_file), path);
    Py_DECREF(path);
    if (same == nullptr && PyErr_Occurred()) return nullptr;
    Py_XDECREF(same);
    // Asked after os.stat, which lets other threads run: one may have closed it.
    return PyBool_FromLong(same != nullptr && object->state != nullptr);
  });
}

void archive_dealloc(PyObject* self) {
  ArchiveObject* object = as_archive(self);
  PyTypeObject* type = Py_TYPE(self);
  if (object->weak_references != nullptr) PyObject_ClearWeakRefs(self);
  // A cache inherited from the parent process is left as it is.
  if (object->state && object->fork_generation != platform::fork_generation()) {
    (void)object->state->blocks.release();
  }
  object->state.~shared_ptr();
  object->path.~basic_string();
  Py_XDECREF(object->storage_options);
  Py_XDECREF(object->mapped_file);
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

// Lets the archive go, refused while a reading call holds it. Closing a
// closed archive does nothing.
bool close_archive(PyObject* self) {
  ArchiveObject* object = as_archive(self);
  adopt_after_fork(object);
  Py_ssize_t idle = 0;
  if (!object->borrows.compare_exchange_strong(idle, -1)) {
    raise_message("Already borrowed");
    return false;
  }
  object->state.reset();
  object->borrows = 0;
  return true;
}

PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3];
    if (!bind_arguments(EXIT, args, nargs, kwnames, slots)) return nullptr;
    if (!close_archive(self)) return nullptr;
    // False: an exception raised inside the with block goes on.
    Py_RETURN_FALSE;
  });
}

PyObject* close_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!close_archive(self)) return nullptr;
    Py_RETURN_NONE;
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
    if (state == nullptr || called_back_from_source(*state)) return nullptr;
    return unless_source_stopped(*state, operation(self, *state, *text));
  });
}

// A reading method without arguments.
template <PyObject* (*operation)(PyObject* self, ArchiveState&)>
PyObject* plain_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr || called_back_from_source(*state)) return nullptr;
    return unless_source_stopped(*state, operation(self, *state));
  });
}

PyObject* get(PyObject* self, ArchiveState& state, std::string_view file_path) {
  return get_file(kept_source(self, state), file_path);
}
// Archive.get_many(paths): `paths` any iterable of str.
// The str items of a sequence, as text arguments named `name`.
std::optional<std::vector<std::string>> text_list(const char* name, PyObject* sequence) {
  const std::string message = std::string("argument '") + name + "' must be an iterable of str";
  PyObject* items = PySequence_Fast(sequence, message.c_str());
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
    std::optional<std::string_view> text = text_argument(name, PySequence_Fast_GET_ITEM(items, i));
    if (!text) {
      Py_DECREF(items);
      return std::nullopt;
    }
    texts.emplace_back(*text);
  }
  Py_DECREF(items);
  return texts;
}

PyObject* get_many_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(GET_MANY, args, nargs, kwnames, slots)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::optional<std::vector<std::string>> paths = text_list("paths", slots[0]);
    if (!paths) return nullptr;
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr || called_back_from_source(*state)) return nullptr;
    return unless_source_stopped(*state, get_many_files(kept_source(self, *state), *paths));
  });
}

// Archive._select(members): what members selects (see selected_entries),
// for iter_files and the command.
PyObject* select_method(PyObject* self, PyObject* members) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::optional<std::vector<std::string>> texts = text_list("members", members);
    if (!texts) return nullptr;
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr) return nullptr;
    return selected_entries(state->archive, *texts);
  });
}

// Archive._fetch_ahead(paths), for plom_batch (see files_ahead.h).
PyObject* fetch_ahead_method(PyObject* self, PyObject* paths_object) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::optional<std::vector<std::string>> paths = text_list("paths", paths_object);
    if (!paths) return nullptr;
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr || called_back_from_source(*state)) return nullptr;
    return unless_source_stopped(
        *state, fetch_files_ahead_object(std::shared_ptr<MappedArchive>(as_archive(self)->state, &state->archive),
                                         *paths));
  });
}

// Archive.iter_files(members=None): plom_batch's generator over the object.
PyObject* iter_files_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1] = {};
    if (!bind_arguments(ITER_FILES, args, nargs, kwnames, slots)) return nullptr;
    PyObject* members = slots[0] != nullptr ? slots[0] : Py_None;
    PyObject* batch_module = PyImport_ImportModule("plom_batch");
    if (batch_module == nullptr) return nullptr;
    PyObject* files = PyObject_CallMethod(batch_module, "iter_files", "OO", self, members);
    Py_DECREF(batch_module);
    return files;
  });
}

PyObject* extract_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[std::size(EXTRACT_PARAMETERS)] = {};
    if (!bind_arguments(EXTRACT, args, nargs, kwnames, slots)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::optional<std::string_view> output_dir = text_argument(EXTRACT_PARAMETERS[0], slots[0]);
    if (!output_dir) return nullptr;
    Arguments options;
    if (!check_options(EXTRACT, EXTRACT_OPTIONS, std::span(slots + 1, std::size(EXTRACT_OPTIONS)), options)) {
      return nullptr;
    }
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr || called_back_from_source(*state)) return nullptr;
    return unless_source_stopped(*state, extract_archive(kept_source(self, *state), *output_dir, options.extract));
  });
}
PyObject* verify_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[std::size(VERIFY_PARAMETERS)] = {};
    if (!bind_arguments(VERIFY, args, nargs, kwnames, slots)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    Arguments options;
    if (!check_options(VERIFY, VERIFY_OPTIONS, slots, options)) return nullptr;
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr || called_back_from_source(*state)) return nullptr;
    return unless_source_stopped(*state, verify_archive(kept_source(self, *state), options.progress));
  });
}

PyObject* list(PyObject* self, ArchiveState& state) {
  return list_archive(ArchiveSource{as_archive(self)->path, &state.archive});
}
PyObject* open(PyObject* self, ArchiveState& state, std::string_view path) {
  return open_member(std::shared_ptr<MappedArchive>(as_archive(self)->state, &state.archive), state.source_calls,
                     path);
}
PyObject* getinfo(PyObject* self, ArchiveState& state, std::string_view path) {
  return describe_entry(ArchiveSource{as_archive(self)->path, &state.archive}, path);
}
PyObject* infolist(PyObject* self, ArchiveState& state) {
  return list_archive_entries(ArchiveSource{as_archive(self)->path, &state.archive});
}
PyObject* info(PyObject* self, ArchiveState& state) {
  // The size is looked up by the stored path, afresh on every call.
  return describe_archive(ArchiveSource{as_archive(self)->path, &state.archive});
}

// For `plom mount`: the object stays borrowed, and so cannot be closed,
// while it is mounted.
PyObject* mount_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3];
    if (!bind_arguments(MOUNT, args, nargs, kwnames, slots)) return nullptr;
    const int allow_other = slots[2] == nullptr ? 0 : PyObject_IsTrue(slots[2]);
    if (allow_other < 0) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::optional<std::string_view> mountpoint = text_argument("mountpoint", slots[0]);
    if (!mountpoint) return nullptr;
    if (slots[1] != Py_None && !PyCallable_Check(slots[1])) {
      PyErr_Format(PyExc_TypeError, "argument 'mounted': '%s' object is not callable", Py_TYPE(slots[1])->tp_name);
      return nullptr;
    }
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr || called_back_from_source(*state)) return nullptr;
    return unless_source_stopped(*state, mount_archive(state->archive, *state->blocks, *mountpoint, slots[1], allow_other != 0));
  });
}

PyMethodDef archive_methods[] = {
    {"__enter__", as_method(enter_method), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(exit_method), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {"get", as_method(text_method<GET, get>), METH_FASTCALL | METH_KEYWORDS,
     "get($self, file_path)\n--\n\nGet a single file as bytes."},
    {"get_many", as_method(get_many_method), METH_FASTCALL | METH_KEYWORDS,
     "get_many($self, paths)\n--\n\nGet many files as a list of bytes, in the order of paths.\n\n"
     "Each path is read as get reads it (a symbolic link's path gives the file it leads to) and\n"
     "checked against its SHA-256, but the files are read in storage order, each block decoded\n"
     "once, on the PLOM_THREADS threads, their ranges of a remote archive fetched together. A path\n"
     "asked twice gives the same object. The first path, in the order asked, that get would fail\n"
     "on raises what get raises for it."},
    {"iter_files", as_method(iter_files_method), METH_FASTCALL | METH_KEYWORDS,
     "iter_files($self, /, members=None)\n--\n\nIterate over (path, content) pairs in storage order.\n\n"
     "members: None for every stored file, or a list of paths and glob patterns as extract takes\n"
     "them, the files they select yielded in the order they are stored, each once; members that\n"
     "select neither a file nor a directory (a symbolic link's path, one naming nothing) come\n"
     "first, in the order given. Content is bytes, for large members (over 4 MiB) too: use\n"
     "open to stream those. Files are read in runs through get_many, so each block is decoded\n"
     "once; a member that get would fail on raises what get raises, when its turn comes."},
    {"list", as_method(plain_method<list>), METH_NOARGS,
     "list($self)\n--\n\nList all files. Returns list of dicts."},
    {"extract", as_method(extract_method), METH_FASTCALL | METH_KEYWORDS,
     "extract($self, output_dir, *, links='inside', special_bits=False, members=None)\n--\n\n"
     "Extract all files to output_dir, or the entries members names (see plom.extract)."},
    {"verify", as_method(verify_method), METH_FASTCALL | METH_KEYWORDS,
     "verify($self, *, progress=None)\n--\n\nCheck every stored file against its SHA-256, writing nothing.\n\n"
     "Each file is read as get reads it, in storage order, each block decoded once, on the\n"
     "PLOM_THREADS threads; a file of more than 4 MiB is streamed. Returns the paths of the files\n"
     "that fail, in storage order (a block that cannot be decoded fails every file in it), or an\n"
     "empty list when all pass. An archive that cannot be opened or read raises RuntimeError.\n"
     "progress: as extract's, told files and bytes checked."},
    {"info", as_method(plain_method<info>), METH_NOARGS, "info($self)\n--\n\nGet archive info as a dict."},
    {"getinfo", as_method(text_method<GETINFO, getinfo>), METH_FASTCALL | METH_KEYWORDS,
     "getinfo($self, path)\n--\n\nGet the EntryInfo of the file, directory or symbolic link stored under path."},
    {"infolist", as_method(plain_method<infolist>), METH_NOARGS,
     "infolist($self)\n--\n\nList every entry as EntryInfo: the files in stored order, then the directories,\n"
     "then the symbolic links."},
    {"open", as_method(text_method<OPEN, open>), METH_FASTCALL | METH_KEYWORDS,
     "open($self, path)\n--\n\nOpen one stored file as a read-only binary stream, checked against "
     "its SHA-256\nwhen read through to its end."},
    {"from_url", as_method(from_url_method), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_url($type, url, /, **storage_options)\n--\n\nOpen an archive through fsspec (install "
     "plom-archive[remote]), reading it by byte ranges."},
    {"from_file", as_method(from_file_method), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_file($type, fileobj)\n--\n\nOpen an archive in a readable, seekable binary file object."},
    {"close", as_method(close_method), METH_NOARGS,
     "close($self)\n--\n\nClose the archive, as leaving a with block does; closing again does nothing."},
    {"__reduce__", as_method(reduce_method), METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {"_select", as_method(select_method), METH_O, "_select($self, members, /)\n--\n\n"},
    {"_reusable", as_method(reusable_method), METH_NOARGS, "_reusable($self)\n--\n\n"},
    {"_fetch_ahead", as_method(fetch_ahead_method), METH_O, "_fetch_ahead($self, paths, /)\n--\n\n"},
    {"_mount", as_method(mount_method), METH_FASTCALL | METH_KEYWORDS, "_mount($self, mountpoint, mounted, allow_other=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The stored files, as list gives them: len() counts them, `in` looks a
// path up among them, iteration yields their paths in storage order.
Py_ssize_t archive_length(PyObject* self) {
  ArchiveState* state = state_unless_closed(self);
  if (state == nullptr) return -1;
  return Py_ssize_t(state->archive.manifest().files.size());
}

int archive_contains(PyObject* self, PyObject* path) {
  ArchiveState* state = state_unless_closed(self);
  if (state == nullptr) return -1;
  if (!PyUnicode_Check(path)) return 0;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(path, &size);
  if (text == nullptr) {
    // A str of lone surrogates names no stored path.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return state->archive.find_file(std::string_view(text, size_t(size))).has_value() ? 1 : 0;
}

PyObject* archive_iter(PyObject* self) {
  return guarded([&]() -> PyObject* {
    ArchiveState* state = state_unless_closed(self);
    if (state == nullptr) return nullptr;
    PyObject* paths = stored_paths(state->archive);
    if (paths == nullptr) return nullptr;
    PyObject* iterator = PyObject_GetIter(paths);
    Py_DECREF(paths);
    return iterator;
  });
}

char archive_doc[] =
    "Archive(archive, *, cache_size=None)\n--\n\nPersistent archive reader that keeps the manifest and mmap "
    "cached.\nUse as a context manager for multiple operations.";

PyMemberDef archive_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ArchiveObject, weak_references), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot archive_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(archive_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(archive_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(archive_repr)},
    {Py_tp_doc, archive_doc},
    {Py_tp_methods, archive_methods},
    {Py_tp_members, archive_members},
    {Py_tp_iter, reinterpret_cast<void*>(archive_iter)},
    {Py_sq_length, reinterpret_cast<void*>(archive_length)},
    {Py_sq_contains, reinterpret_cast<void*>(archive_contains)},
    {0, nullptr},
};

// "builtins.Archive": the class's __module__ reads "builtins" and it prints
// as <class 'builtins.Archive'>. Without the base-type flag it cannot be
// subclassed; without dict or GC slots its instances take no attributes
// and stay out of the cyclic collector. They take weak references.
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

PyObject* reopen_archive(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || (args[1] != Py_None && !PyDict_Check(args[1]))) {
    PyErr_SetString(PyExc_TypeError, "_reopen_archive() takes a path or URL and a dict of storage options or None");
    return nullptr;
  }
  PyObject* table = PyImport_ImportModule("plom_pickle");
  if (table == nullptr) return nullptr;
  PyObject* reopened = PyObject_CallMethod(table, "reopen", "OO", args[0], args[1]);
  Py_DECREF(table);
  return reopened;
}

}  // namespace plom::module
