/*
 * Runs a mount for Python: the interpreter lock is released around serve_mount and taken back for
 * the `mounted` callback, and the way the mount ended becomes None or an exception.
 */
#include "module/mount.h"

#include <string>

#include "module/errors.h"
#include "module/thread_count.h"
#include "module/unlocked.h"
#include "mount/mount.h"

namespace plom::module {

PyObject* mount_archive(const MappedArchive& archive, BlockCache& cache, std::string_view mountpoint,
                        PyObject* mounted, bool allow_other) {
  std::optional<unsigned> threads = thread_count();
  if (!threads) return nullptr;
  const std::string place(mountpoint);
  Result<MountEnd> end = [&] {
    Unlocked unlocked;
    MountSettings settings{*threads, [&] {
                             if (mounted == Py_None) return true;
                             // The callback and the release of its result both need the lock.
                             // False tells serve_mount that an exception is set; it stays pending
                             // until the `refused` case below returns null.
                             Relock relock(unlocked);
                             PyObject* result = PyObject_CallFunctionObjArgs(mounted, nullptr);
                             Py_XDECREF(result);
                             return result != nullptr;
                           },
                           allow_other};
    return serve_mount(archive, cache, place, settings);
  }();
  if (!end) {
    raise_archive_error(end.error());
    return nullptr;
  }
  switch (*end) {
    case MountEnd::refused:  // the exception of `mounted` goes on
      return nullptr;
    case MountEnd::interrupted:
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    case MountEnd::unmounted:
    case MountEnd::signalled:
      break;
  }
  Py_RETURN_NONE;
}

}  // namespace plom::module
