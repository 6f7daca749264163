#include "platform/pending_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/partial_name.h"
#include "platform/path.h"
#include "platform/posix/system_path.h"

namespace plom::platform {
namespace {

// The directory a path's last component stands in.
std::string directory_of(const std::string& path) {
  const std::string_view parent = split_last_component(path).parent;
  if (!parent.empty()) return std::string(parent);
  return path.starts_with(PATH_SEPARATOR) ? "/" : ".";
}

// The stand-in's path in the destination's directory.
std::string partial_path_of(const std::string& destination) {
  const std::string directory = directory_of(destination);
  return (directory == "/" ? "" : directory) + "/" + partial_name(split_last_component(destination).name);
}

// The stand-in, created exclusively; the umask applies to its mode as to
// any new file.
OsResult<int> create_named_partial(const std::string& destination, std::string& partial_path) {
  for (int attempt = 0;; ++attempt) {
    std::string candidate = partial_path_of(destination);
    auto fd = open_path(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd) {
      partial_path = std::move(candidate);
      return fd;
    }
    if (fd.error().code != EEXIST || attempt == PARTIAL_NAME_ATTEMPTS) return fail(fd.error());
  }
}

// Whether an O_TMPFILE failure means only that this system or file system
// does not offer unnamed files.
bool unnamed_files_unsupported(int code) {
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOSYS;
}

// Gives an unnamed file a temporary name in the destination's directory.
OsStatus link_unnamed(int fd, const std::string& destination, std::string& linked_path) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0;; ++attempt) {
    std::string candidate = partial_path_of(destination);
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      linked_path = std::move(candidate);
      return {};
    }
    int error = errno;
    if (error != EEXIST || attempt == PARTIAL_NAME_ATTEMPTS) return fail(OsError::from_code(error));
  }
}

}  // namespace

OsResult<PendingOutput> PendingOutput::create(const std::string& destination) {
  PLOM_FORWARD_IF_ERROR(check_system_path(destination));
  PendingOutput pending;
  pending.destination_ = destination;

  struct stat existing;
  const bool exists = ::stat(destination.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    // Devices and pipes are written where they are; a directory fails here
    // as it would for any writer.
    auto fd = open_path(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    PLOM_FORWARD_IF_ERROR(fd);
    pending.file_ = File::adopt(*fd);
    pending.in_place_ = true;
    return pending;
  }
  if (exists) {
    // Replace the file a link leads to, not the link.
    char resolved[PATH_MAX];
    if (::realpath(destination.c_str(), resolved) != nullptr) pending.destination_ = resolved;
  }

  auto fd = open_path(directory_of(pending.destination_), O_TMPFILE | O_WRONLY, 0666);
  if (!fd && unnamed_files_unsupported(fd.error().code)) {
    fd = create_named_partial(pending.destination_, pending.partial_path_);
  }
  PLOM_FORWARD_IF_ERROR(fd);
  pending.file_ = File::adopt(*fd);
  if (exists && ::fchmod(*fd, existing.st_mode & 07777) != 0) return fail(OsError::last());
  return pending;
}

void PendingOutput::remove_partial(const std::string& path) {
  // An unnamed file vanishes with its last handle; a named one is removed.
  ::unlink(path.c_str());
}

OsStatus PendingOutput::take_place(const File& written) {
  if (partial_path_.empty()) {
    // Named only now, just before the rename: a process killed in between
    // leaves this one stray ".plom-partial-" file, never a damaged destination.
    PLOM_FORWARD_IF_ERROR(link_unnamed(written.handle(), destination_, partial_path_));
  }
  if (::rename(partial_path_.c_str(), destination_.c_str()) != 0) return fail(OsError::last());
  return {};
}

}  // namespace plom::platform
