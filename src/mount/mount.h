// Serving an opened archive as a read-only file system at a mount point,
// until it is unmounted or a signal (SIGINT, SIGTERM, SIGHUP) stops it;
// then it is unmounted and the signals' handling is what it was before.
// libfuse 3 is loaded only here, when a mount starts, so nothing else needs
// it. Directories, symbolic links, sizes, modes and times come from the
// manifest (see tree.h; a time it does not record, and every change time, is
// the archive's creation time), and file reads are served and checked by
// MountedFiles, while the threads of libfuse's loop answer everything else
// from memory. A user other than root mounts through fusermount3.
#pragma once

#include <functional>
#include <string>

#include "format/container.h"
#include "format/error.h"
#include "read/block_cache.h"

namespace plom {

struct MountSettings {
  unsigned threads = 1;  // reads decode on this many workers
  // Called on the calling thread once mounted, before anything is served;
  // false unmounts and ends the mount at once.
  std::function<bool()> mounted;
  // Other users may read the mount too (FUSE's allow_other, which a user
  // other than root may ask for only where /etc/fuse.conf has
  // user_allow_other); else only the user who mounted.
  bool allow_other = false;
};

enum class MountEnd {
  unmounted,    // by fusermount3 -u, umount, or plom unmount
  interrupted,  // SIGINT (Ctrl-C)
  signalled,    // SIGTERM or SIGHUP
  refused,      // `mounted` said no
};

// Errors, before anything is mounted: "FUSE is not available: {why}" (no
// libfuse3, or no /dev/fuse), "Cannot mount on {mountpoint}: {why}" (not
// there, not a directory, or refused by FUSE), and on Windows "plom mount
// is not supported on Windows". The archive and the cache must stay while
// it runs.
Result<MountEnd> serve_mount(const MappedArchive& archive, BlockCache& cache, const std::string& mountpoint,
                             const MountSettings& settings);

}  // namespace plom
