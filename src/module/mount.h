// Archive._mount(mountpoint, mounted, allow_other=False): what `plom mount` runs, serving an
// open Archive as a read-only file system (mount/mount.h) until it is
// unmounted.
#pragma once

#include <string_view>

#include "format/container.h"
#include "module/python_api.h"
#include "read/block_cache.h"

namespace plom::module {

// Serves `archive` at `mountpoint` without the interpreter lock, on
// thread_count() threads; `mounted` (a callable, or None) is called with
// the lock once the mount is in place, and an exception it raises unmounts
// and goes on. None once unmounted or stopped by SIGTERM or SIGHUP,
// KeyboardInterrupt when stopped by SIGINT, RuntimeError when it could not
// mount. `allow_other`: see MountSettings.
PyObject* mount_archive(const MappedArchive& archive, BlockCache& cache, std::string_view mountpoint,
                        PyObject* mounted, bool allow_other);

}  // namespace plom::module
