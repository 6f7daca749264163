#include "module/files_ahead.h"

#include <new>
#include <vector>

#include "format/archive_bytes.h"
#include "module/errors.h"
#include "module/unlocked.h"
#include "platform/fork.h"
#include "read/batch_read.h"

namespace plom::module {
namespace {

struct FilesAheadObject {
  PyObject_HEAD
  std::shared_ptr<MappedArchive> archive;  // whose bytes the plan fetches into
  std::unique_ptr<ArchiveBytes::FetchAhead> plan;
  uint64_t fork_generation;
};

FilesAheadObject* as_files_ahead(PyObject* self) { return reinterpret_cast<FilesAheadObject*>(self); }

// The plan, or null in a forked child: there its archive's lock may have
// been held by a parent's thread at the fork, so it is left untouched.
ArchiveBytes::FetchAhead* plan_in_this_process(FilesAheadObject* object) {
  if (object->fork_generation != platform::fork_generation()) {
    (void)object->plan.release();
    object->fork_generation = platform::fork_generation();
  }
  return object->plan.get();
}

PyObject* done_before_method(PyObject* self, PyObject* count) {
  return guarded([&]() -> PyObject* {
    const unsigned long long done = PyLong_AsUnsignedLongLong(count);
    if (done == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    ArchiveBytes::FetchAhead* plan = plan_in_this_process(as_files_ahead(self));
    // Starting the next ranges calls the file system, on other threads too.
    if (plan != nullptr) without_lock([&] { plan->done_before({uint64_t(done), 0}); });
    Py_RETURN_NONE;
  });
}

void files_ahead_dealloc(PyObject* self) {
  FilesAheadObject* object = as_files_ahead(self);
  PyTypeObject* type = Py_TYPE(self);
  // Ranges given up cancel their fetches, which takes the lock: without it.
  if (plan_in_this_process(object) != nullptr) without_lock([&] { object->plan.reset(); });
  object->plan.~unique_ptr();
  object->archive.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef files_ahead_methods[] = {
    {"done_before", done_before_method, METH_O, "done_before($self, count, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot files_ahead_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(files_ahead_dealloc)},
    {Py_tp_methods, files_ahead_methods},
    {0, nullptr},
};

// Made by Archive._fetch_ahead alone: no constructor of its own.
PyType_Spec files_ahead_spec = {
    "plom.FilesAhead",
    int(sizeof(FilesAheadObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    files_ahead_slots,
};

PyObject* files_ahead_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&files_ahead_spec);
  return type;
}

}  // namespace

PyObject* fetch_files_ahead_object(std::shared_ptr<MappedArchive> archive, std::span<const std::string> paths) {
  if (!archive->bytes().fetched()) Py_RETURN_NONE;
  std::vector<size_t> positions;
  positions.reserve(paths.size());
  for (const std::string& path : paths) {
    if (auto position = archive->find_file(path)) positions.push_back(*position);
  }
  std::unique_ptr<ArchiveBytes::FetchAhead> plan =
      without_lock([&] { return fetch_files_ahead(*archive, positions); });
  if (plan == nullptr) Py_RETURN_NONE;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(files_ahead_type());
  PyObject* self = type == nullptr ? nullptr : type->tp_alloc(type, 0);
  if (self == nullptr) {
    without_lock([&] { plan.reset(); });
    return nullptr;
  }
  FilesAheadObject* object = as_files_ahead(self);
  new (&object->archive) std::shared_ptr<MappedArchive>(std::move(archive));
  new (&object->plan) std::unique_ptr<ArchiveBytes::FetchAhead>(std::move(plan));
  object->fork_generation = platform::fork_generation();
  return self;
}

}  // namespace plom::module
