#include "platform/output_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "platform/directory_beneath.h"
#include "platform/handle.h"
#include "platform/partial_name.h"
#include "platform/path.h"
#include "platform/posix/file_time.h"
#include "platform/posix/system_path.h"

namespace plom::platform {

struct HeldDirectory {
  OwnedHandle fd;
};

namespace {

#ifdef O_PATH
// Directories are only walked through, never read: no read permission needed.
constexpr int DIRECTORY_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

#if defined(__linux__) && defined(SYS_openat2)
// Cleared once the kernel says it lacks the call or refuses it.
std::atomic<bool> kernel_has_openat2{true};
// How often a resolution the kernel could not vouch for (EAGAIN) is retried.
constexpr int MAX_RESOLVE_ATTEMPTS = 8;
#endif

Unexpected<BeneathError> os_failure(int code) {
  return fail(BeneathError{false, OsError::from_code(code)});
}

Held held(int fd) { return Held(new HeldDirectory{OwnedHandle(fd)}); }

// Whether `name` in `directory` is a link itself.
bool is_link(int directory, const std::string& name) {
  struct stat info;
  return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(info.st_mode);
}

}  // namespace

void HeldDirectoryDeleter::operator()(HeldDirectory* directory) const { delete directory; }

BeneathResult<Held> open_root_directory(const std::string& path) {
  auto fd = open_path(path, DIRECTORY_FLAGS);
  if (!fd) return fail(BeneathError{false, std::move(fd).error()});
  return held(*fd);
}

BeneathStatus check_relative_path(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  return {};
}

// The kernel resolves the whole path and refuses (EXDEV) any step out of
// `root`, whether by "..", an absolute path or a link. Gives nothing when the
// kernel lacks the call or may not be asked; the stricter walk through the
// components, following no link at all, then decides.
std::optional<BeneathResult<Held>> open_whole_path_beneath(const HeldDirectory& root, std::string_view relative,
                                                           OutputDirectory::Resolver resolver) {
#if defined(__linux__) && defined(SYS_openat2)
  if (resolver != OutputDirectory::Resolver::best_available || !kernel_has_openat2.load()) return std::nullopt;
  const std::string path = relative.empty() ? "." : std::string(relative);
  open_how how{};
  how.flags = DIRECTORY_FLAGS;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root.fd.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return BeneathResult<Held>(held(int(fd)));
    const int error = errno;
    // Some container sandboxes refuse calls they do not know with EPERM.
    if (error == ENOSYS || error == EPERM) {
      kernel_has_openat2.store(false);
      return std::nullopt;
    }
    if (error == EXDEV) return BeneathResult<Held>(escapes());
    if (error == EINTR || (error == EAGAIN && attempt < MAX_RESOLVE_ATTEMPTS)) continue;
    return BeneathResult<Held>(os_failure(error));
  }
#else
  (void)root, (void)relative, (void)resolver;
  return std::nullopt;
#endif
}

BeneathResult<Held> start_at(const HeldDirectory& root) {
  const int fd = ::openat(root.fd.get(), ".", DIRECTORY_FLAGS);
  if (fd < 0) return os_failure(errno);
  return held(fd);
}

BeneathStatus step_into(HeldDirectory& current, std::string_view component) {
  const std::string name(component);
  int fd;
  do fd = ::openat(current.fd.get(), name.c_str(), DIRECTORY_FLAGS | O_NOFOLLOW);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if ((error == ELOOP || error == ENOTDIR) && is_link(current.fd.get(), name)) return escapes();
    return os_failure(error);
  }
  current.fd.reset(fd);
  return {};
}

BeneathStatus make_directory(const HeldDirectory& parent, std::string_view name) {
  if (::mkdirat(parent.fd.get(), std::string(name).c_str(), 0777) != 0) return os_failure(errno);
  return {};
}

void remove_directory(const HeldDirectory& parent, std::string_view name) {
  (void)::unlinkat(parent.fd.get(), std::string(name).c_str(), AT_REMOVEDIR);
}

bool is_missing(const BeneathError& error) { return !error.escapes && error.os.code == ENOENT; }
bool is_existing(const BeneathError& error) { return !error.escapes && error.os.code == EEXIST; }
// mkdir's EEXIST says as much as the parent's error.
bool tells_less_than_parent(const BeneathError&) { return false; }

struct OutputDirectory::Parent {
  Held directory;
  std::string name;
};

BeneathResult<OutputDirectory::Parent> OutputDirectory::open_parent(std::string_view relative) {
  const auto [parent_path, name] = split_last_component(relative);
  // A name ending in a separator names a directory, never a file to create.
  if (name.empty()) return os_failure(EISDIR);
  PLOM_FORWARD_IF_ERROR(open_root());
  auto parent = open_directory_beneath(*handle_->root, parent_path, resolver_);
  PLOM_FORWARD_IF_ERROR(parent);
  Parent found{std::move(*parent), std::string(name)};
  if (auto checked = check_system_path(found.name); !checked) return os_failure(EINVAL);
  return found;
}

namespace {

// Opens `name` in `directory` for writing, with `flags` besides; a new file
// gets mode bits `mode`, less the umask.
int open_for_writing(int directory, const std::string& name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_lone_regular_file(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_nlink == 1; }

// The regular file of one link at `name`, opened for writing and cut to
// nothing, or created where nothing stands; -1 with errno set otherwise
// (EEXIST for something that is no such file). Nothing blocks: a FIFO opens
// without waiting (or fails), a device without becoming the controlling
// terminal, and each is seen for what it is before a byte is written.
int open_lone_file(int directory, const std::string& name, uint32_t mode) {
  const int fd = open_for_writing(directory, name, O_CREAT | O_NONBLOCK | O_NOCTTY, mode_t(mode));
  if (fd < 0) return fd;
  struct stat info;
  int error = EEXIST;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (is_lone_regular_file(info)) {
    // O_NONBLOCK changes nothing for a regular file.
    if (info.st_size == 0 || ::ftruncate(fd, 0) == 0) return fd;
    error = errno;
  }
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

BeneathResult<File> OutputDirectory::create_file(std::string_view relative, uint32_t mode) {
  auto parent = open_parent(relative);
  PLOM_FORWARD_IF_ERROR(parent);
  const int directory = parent->directory->fd.get();
  const std::string& name = parent->name;

  int fd = open_lone_file(directory, name, mode);
  // ELOOP: a link; ENXIO: a FIFO without reader, or a socket; EEXIST:
  // anything else that is no directory; EACCES: a file this process may not
  // write, such as the read-only one an earlier extraction left. Each is
  // replaced, never written through; the new file must then be the one this
  // call creates.
  if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EEXIST || errno == EACCES)) {
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) return os_failure(errno);
    fd = open_for_writing(directory, name, O_CREAT | O_EXCL, mode_t(mode));
  }
  if (fd < 0) return os_failure(errno);
  return File::adopt(fd);
}

BeneathResult<std::optional<File>> DirectoryBeneath::create_new_file(const std::string& name, uint32_t mode) {
  if (auto checked = check_system_path(name); !checked) return os_failure(EINVAL);
  const int fd = open_for_writing(state_->directory->fd.get(), name, O_CREAT | O_EXCL, mode_t(mode));
  if (fd >= 0) return std::optional<File>(File::adopt(fd));
  if (errno == EEXIST) return std::optional<File>();
  return os_failure(errno);
}

void OutputDirectory::remove_file(std::string_view relative) {
  if (auto parent = open_parent(relative)) remove_file_in(*parent->directory, parent->name);
}

void remove_file_in(const HeldDirectory& directory, std::string_view name) {
  (void)::unlinkat(directory.fd.get(), std::string(name).c_str(), 0);
}

BeneathStatus replace_in(const HeldDirectory& directory, const std::string& partial, const std::string& name,
                         const File&) {
  const int fd = directory.fd.get();
  if (::renameat(fd, partial.c_str(), fd, name.c_str()) != 0) return os_failure(errno);
  return {};
}

BeneathResult<PendingFile> OutputDirectory::create_pending_file(std::string_view relative,
                                                                uint32_t mode) {
  auto parent = open_parent(relative);
  PLOM_FORWARD_IF_ERROR(parent);
  const int directory = parent->directory->fd.get();
  struct stat existing;
  const bool exists = ::fstatat(directory, parent->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return os_failure(EISDIR);

  for (int attempt = 0;; ++attempt) {
    std::string partial = partial_name(parent->name);
    const int fd = open_for_writing(directory, partial, O_CREAT | O_EXCL, mode_t(mode));
    if (fd < 0) {
      if (errno != EEXIST || attempt == PARTIAL_NAME_ATTEMPTS) return os_failure(errno);
      continue;
    }
    std::unique_ptr<PendingFile::State> state(new PendingFile::State{
        std::move(parent->directory), std::move(parent->name), std::move(partial), File::adopt(fd)});
    // The mode of the file it replaces, as a rewrite in place would keep it.
    if (exists && is_lone_regular_file(existing) && ::fchmod(fd, existing.st_mode & 07777) != 0) {
      return os_failure(errno);
    }
    return PendingFile(std::move(state));
  }
}

namespace {

// What link(2) says where the file system, not this extraction, is in the
// way: another device, FAT (EPERM), too many links, no hard links at all,
// or a system that allows them only to a file's owner.
bool refuses_hard_links(int error) {
  return error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP;
}

// Puts what `make(name)` (0, or an errno) makes at `name` in `directory`:
// there at once where nothing stands, else under a partial name renamed
// over what stands there, which is replaced and never written through (a
// directory there fails). Gives 0 or the errno.
template <typename Make>
int make_in_place_of(int directory, const std::string& name, Make&& make) {
  int error = make(name);
  if (error != EEXIST) return error;
  for (int attempt = 0;; ++attempt) {
    const std::string partial = partial_name(name);
    error = make(partial);
    if (error == EEXIST && attempt < PARTIAL_NAME_ATTEMPTS) continue;
    if (error != 0) return error;
    if (::renameat(directory, partial.c_str(), directory, name.c_str()) == 0) return 0;
    error = errno;
    (void)::unlinkat(directory, partial.c_str(), 0);
    return error;
  }
}

bool same_file(int directory, const std::string& name, int other_directory, const std::string& other_name) {
  struct stat one, other;
  return ::fstatat(directory, name.c_str(), &one, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(other_directory, other_name.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
         one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

BeneathResult<bool> OutputDirectory::create_hard_link(std::string_view existing, std::string_view relative) {
  auto from = open_parent(existing);
  PLOM_FORWARD_IF_ERROR(from);
  auto to = open_parent(relative);
  PLOM_FORWARD_IF_ERROR(to);
  const int from_directory = from->directory->fd.get();
  const int to_directory = to->directory->fd.get();
  // A second run finds the names one file already (a rename would then
  // leave both names as they are).
  if (same_file(from_directory, from->name, to_directory, to->name)) return true;
  const int error = make_in_place_of(to_directory, to->name, [&](const std::string& name) {
    return ::linkat(from_directory, from->name.c_str(), to_directory, name.c_str(), 0) == 0 ? 0 : errno;
  });
  if (error == 0) return true;
  if (refuses_hard_links(error)) return false;
  return os_failure(error);
}

BeneathStatus OutputDirectory::create_symbolic_link(std::string_view relative, const std::string& target, bool,
                                                    int64_t mtime_ns) {
  if (auto checked = check_system_path(target); !checked) return os_failure(EINVAL);
  auto parent = open_parent(relative);
  PLOM_FORWARD_IF_ERROR(parent);
  const int directory = parent->directory->fd.get();
  const int error = make_in_place_of(directory, parent->name, [&](const std::string& name) {
    return ::symlinkat(target.c_str(), directory, name.c_str()) == 0 ? 0 : errno;
  });
  if (error != 0) return os_failure(error);
  const struct timespec times[2] = {{0, UTIME_OMIT}, timespec_from_ns(mtime_ns)};
  if (::utimensat(directory, parent->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  return {};
}

// Mostly the mode is the one the directory was made with: then the time
// alone is set, by name, without opening it.
BeneathStatus DirectoryBeneath::set_directory_mode_and_time(const std::string& name, uint32_t mode,
                                                           int64_t mtime_ns) {
  if (auto checked = check_system_path(name); !checked) return os_failure(EINVAL);
  const int parent = state_->directory->fd.get();
  struct stat info;
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  // A link that stood there before, which the directory's files went
  // through: what it leads to is not this directory's to change.
  if (S_ISLNK(info.st_mode)) return {};
  if (!S_ISDIR(info.st_mode)) return os_failure(ENOTDIR);
  if ((info.st_mode & 07777) != mode) {
    int fd;
    do fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if ((errno == ELOOP || errno == ENOTDIR) && is_link(parent, name)) return {};
      return os_failure(errno);
    }
    if (auto set = File::adopt(fd).set_mode(mode); !set) return fail(BeneathError{false, set.error()});
  }
  // Never through a link, should one have taken the directory's place.
  const struct timespec times[2] = {{0, UTIME_OMIT}, timespec_from_ns(mtime_ns)};
  if (::utimensat(parent, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  return {};
}

}  // namespace plom::platform
