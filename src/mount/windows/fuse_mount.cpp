/*
 * Refuses every mount request at once, leaving all four arguments untouched.
 */
#include "mount/mount.h"

namespace plom {

Result<MountEnd> serve_mount(const MappedArchive&, BlockCache&, const std::string&, const MountSettings&) {
  return fail(ArchiveError("plom mount is not supported on Windows"));
}

}  // namespace plom
