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

#include "platform/partial_name.h"
#include "platform/path.h"
#include "platform/posix/system_path.h"

namespace plom::platform {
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
#endif
// How often a resolution the kernel could not vouch for (EAGAIN) is retried.
constexpr int MAX_RESOLVE_ATTEMPTS = 8;

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Unexpected<BeneathError> os_failure(int code) {
  return fail(BeneathError{false, OsError::from_code(code)});
}
Unexpected<BeneathError> escapes() { return fail(BeneathError{true, {}}); }

// Whether `name` in `directory` is a link itself.
bool is_link(int directory, const std::string& name) {
  struct stat info;
  return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(info.st_mode);
}

// Each component in turn, following no link at all; "." and empty
// components stay where they are, ".." would climb and is refused.
BeneathResult<Fd> open_component_by_component(int root, std::string_view relative) {
  Fd current(::openat(root, ".", DIRECTORY_FLAGS));
  if (current.get() < 0) return os_failure(errno);
  while (!relative.empty()) {
    const std::string name(take_first_component(relative));
    if (name.empty() || name == ".") continue;
    if (name == "..") return escapes();
    int fd;
    do fd = ::openat(current.get(), name.c_str(), DIRECTORY_FLAGS | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int error = errno;
      if ((error == ELOOP || error == ENOTDIR) && is_link(current.get(), name)) return escapes();
      return os_failure(error);
    }
    current = Fd(fd);
  }
  return current;
}

#if defined(__linux__) && defined(SYS_openat2)
// The kernel resolves the whole path and refuses (EXDEV) any step out of
// `root`, whether by "..", an absolute path or a link. Gives nothing when the
// kernel lacks the call or may not be asked.
std::optional<BeneathResult<Fd>> open_with_openat2(int root, const std::string& relative) {
  open_how how{};
  how.flags = DIRECTORY_FLAGS;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return BeneathResult<Fd>(Fd(int(fd)));
    const int error = errno;
    // Some container sandboxes refuse calls they do not know with EPERM;
    // the stricter fallback then decides.
    if (error == ENOSYS || error == EPERM) return std::nullopt;
    if (error == EXDEV) return BeneathResult<Fd>(escapes());
    if (error == EINTR || (error == EAGAIN && attempt < MAX_RESOLVE_ATTEMPTS)) continue;
    return BeneathResult<Fd>(os_failure(error));
  }
}
#endif

}  // namespace

struct OutputDirectory::Handle {
  Fd fd;
};

OutputDirectory::OutputDirectory(std::string path, Resolver resolver)
    : path_(std::move(path)), resolver_(resolver), root_mutex_(std::make_unique<std::mutex>()) {}
OutputDirectory::OutputDirectory(OutputDirectory&&) noexcept = default;
OutputDirectory& OutputDirectory::operator=(OutputDirectory&&) noexcept = default;
OutputDirectory::~OutputDirectory() = default;

namespace {

// The directory `relative` (possibly empty, for `root` itself) beneath `root`.
BeneathResult<Fd> open_directory_beneath(int root, std::string_view relative,
                                         OutputDirectory::Resolver resolver) {
  if (auto checked = check_system_path(std::string(relative)); !checked) return os_failure(EINVAL);
  if (relative.empty()) relative = ".";
#if defined(__linux__) && defined(SYS_openat2)
  if (resolver == OutputDirectory::Resolver::best_available && kernel_has_openat2.load()) {
    if (auto opened = open_with_openat2(root, std::string(relative))) return std::move(*opened);
    kernel_has_openat2.store(false);
  }
#else
  (void)resolver;
#endif
  return open_component_by_component(root, relative);
}

// Creates `relative` and its missing ancestors beneath `root`, as mkdir -p
// would: the deepest missing directory's error is the one reported.
BeneathStatus make_directories_beneath(int root, std::string_view relative,
                                       OutputDirectory::Resolver resolver, std::vector<std::string>* made) {
  relative = trim_trailing_separators(relative);
  if (relative.empty()) return {};
  const auto [parent_path, name] = split_last_component(relative);
  auto parent = open_directory_beneath(root, parent_path, resolver);
  if (!parent && !parent.error().escapes && parent.error().os.code == ENOENT) {
    if (auto ancestors = make_directories_beneath(root, parent_path, resolver, made); !ancestors) return ancestors;
    parent = open_directory_beneath(root, parent_path, resolver);
  }
  if (!parent) return fail(std::move(parent).error());
  if (::mkdirat(parent->get(), std::string(name).c_str(), 0777) == 0) {
    if (made != nullptr) made->emplace_back(relative);
    return {};
  }
  const int error = errno;
  if (error == EEXIST) {
    // Existing directories count, also through a link that stays inside.
    auto existing = open_directory_beneath(root, relative, resolver);
    if (existing) return {};
    if (existing.error().escapes) return fail(std::move(existing).error());
  }
  return os_failure(error);
}

// The directory `relative` beneath `root`, held open, made first with its
// missing ancestors if need be. Mostly it is there already: one look then.
BeneathResult<Fd> open_or_make_directories_beneath(int root, std::string_view relative,
                                                   OutputDirectory::Resolver resolver,
                                                   std::vector<std::string>* made) {
  if (auto existing = open_directory_beneath(root, relative, resolver)) return existing;
  if (auto created = make_directories_beneath(root, relative, resolver, made); !created) {
    return fail(std::move(created).error());
  }
  return open_directory_beneath(root, relative, resolver);
}

}  // namespace

BeneathStatus OutputDirectory::create_parent_directories(std::string_view relative,
                                                         std::vector<std::string>* made) {
  if (relative.empty()) return {};
  if (auto opened = open_root(true); !opened) return opened;
  const std::string_view parent = split_last_component(trim_trailing_separators(relative)).parent;
  // Mostly the directory is there already (that of the files before): one look then.
  if (open_directory_beneath(handle_->fd.get(), parent, resolver_)) return {};
  return make_directories_beneath(handle_->fd.get(), parent, resolver_, made);
}

void OutputDirectory::remove_made_directories(std::span<const std::string> made) {
  if (made.empty() || !open_root()) return;
  for (auto directory = made.rbegin(); directory != made.rend(); ++directory) {
    const auto [parent_path, name] = split_last_component(*directory);
    // Through its parent, resolved beneath as when it was made.
    auto parent = open_directory_beneath(handle_->fd.get(), parent_path, resolver_);
    if (parent) (void)::unlinkat(parent->get(), std::string(name).c_str(), AT_REMOVEDIR);
  }
}

struct OutputDirectory::Parent {
  Fd directory;
  std::string name;
};

BeneathResult<OutputDirectory::Parent> OutputDirectory::open_parent(std::string_view relative) {
  const auto [parent_path, name] = split_last_component(relative);
  // A name ending in a separator names a directory, never a file to create.
  if (name.empty()) return os_failure(EISDIR);
  if (auto opened = open_root(); !opened) return fail(std::move(opened).error());
  auto parent = open_directory_beneath(handle_->fd.get(), parent_path, resolver_);
  if (!parent) return fail(std::move(parent).error());
  Parent found{std::move(*parent), std::string(name)};
  if (auto checked = check_system_path(found.name); !checked) return os_failure(EINVAL);
  return found;
}

namespace {

// Opens `name` in `directory` for writing, with `flags` besides.
int open_for_writing(int directory, const std::string& name, int flags, bool executable) {
  int fd;
  do fd = ::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | flags, executable ? 0777 : 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_lone_regular_file(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_nlink == 1; }

// The regular file of one link at `name`, opened for writing and cut to
// nothing, or created where nothing stands; -1 with errno set otherwise
// (EEXIST for something that is no such file). Nothing blocks: a FIFO opens
// without waiting (or fails), a device without becoming the controlling
// terminal, and each is seen for what it is before a byte is written.
int open_lone_file(int directory, const std::string& name, bool executable) {
  const int fd = open_for_writing(directory, name, O_CREAT | O_NONBLOCK | O_NOCTTY, executable);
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

BeneathResult<File> OutputDirectory::create_file(std::string_view relative, bool executable) {
  auto parent = open_parent(relative);
  if (!parent) return fail(std::move(parent).error());
  const int directory = parent->directory.get();
  const std::string& name = parent->name;

  int fd = open_lone_file(directory, name, executable);
  // ELOOP: a link; ENXIO: a FIFO without reader, or a socket; EEXIST:
  // anything else that is no directory. Each is replaced, never written
  // through; the new file must then be the one this call creates.
  if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EEXIST)) {
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) return os_failure(errno);
    fd = open_for_writing(directory, name, O_CREAT | O_EXCL, executable);
  }
  if (fd < 0) return os_failure(errno);
  return File::adopt(fd);
}

struct DirectoryBeneath::State {
  Fd directory;
};

DirectoryBeneath::DirectoryBeneath(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryBeneath::DirectoryBeneath(DirectoryBeneath&&) noexcept = default;
DirectoryBeneath& DirectoryBeneath::operator=(DirectoryBeneath&&) noexcept = default;
DirectoryBeneath::~DirectoryBeneath() = default;

BeneathResult<std::optional<File>> DirectoryBeneath::create_new_file(const std::string& name, bool executable) {
  if (auto checked = check_system_path(name); !checked) return os_failure(EINVAL);
  const int fd = open_for_writing(state_->directory.get(), name, O_CREAT | O_EXCL, executable);
  if (fd >= 0) return std::optional<File>(File::adopt(fd));
  if (errno == EEXIST) return std::optional<File>();
  return os_failure(errno);
}

void OutputDirectory::remove_file(std::string_view relative) {
  if (auto parent = open_parent(relative)) (void)::unlinkat(parent->directory.get(), parent->name.c_str(), 0);
}

BeneathResult<DirectoryBeneath> OutputDirectory::open_parent_directory(std::string_view relative,
                                                                       std::vector<std::string>* made) {
  // As create_parent_directories, an empty path makes nothing, not even the root.
  if (auto opened = open_root(!relative.empty()); !opened) return fail(std::move(opened).error());
  const std::string_view parent = split_last_component(trim_trailing_separators(relative)).parent;
  auto directory = open_or_make_directories_beneath(handle_->fd.get(), parent, resolver_, made);
  if (!directory) return fail(std::move(directory).error());
  return DirectoryBeneath(std::make_unique<DirectoryBeneath::State>(DirectoryBeneath::State{std::move(*directory)}));
}

struct PendingFile::State {
  Fd directory;
  std::string name;
  std::string partial;
  File file;
  bool committed = false;

  ~State() {
    if (!committed) ::unlinkat(directory.get(), partial.c_str(), 0);
  }
};

PendingFile::PendingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;
PendingFile::~PendingFile() = default;

File& PendingFile::file() { return state_->file; }

BeneathStatus PendingFile::commit() {
  if (::renameat(state_->directory.get(), state_->partial.c_str(), state_->directory.get(),
                 state_->name.c_str()) != 0) {
    return os_failure(errno);
  }
  state_->committed = true;
  return {};
}

BeneathResult<PendingFile> OutputDirectory::create_pending_file(std::string_view relative,
                                                                bool executable) {
  auto parent = open_parent(relative);
  if (!parent) return fail(std::move(parent).error());
  const int directory = parent->directory.get();
  struct stat existing;
  const bool exists = ::fstatat(directory, parent->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return os_failure(EISDIR);

  for (int attempt = 0;; ++attempt) {
    std::string partial = partial_name(parent->name);
    const int fd = open_for_writing(directory, partial, O_CREAT | O_EXCL, executable);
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

BeneathStatus OutputDirectory::open_root(bool create) {
  std::lock_guard lock(*root_mutex_);
  if (handle_) return {};
  if (create) {
    if (auto created = create_directories(path_); !created) {
      return fail(BeneathError{false, std::move(created).error()});
    }
  }
  const std::string path = path_.empty() ? "." : path_;
  if (auto checked = check_system_path(path); !checked) return os_failure(EINVAL);
  int fd;
  do fd = ::open(path.c_str(), DIRECTORY_FLAGS);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_failure(errno);
  handle_ = std::make_unique<Handle>(Handle{Fd(fd)});
  return {};
}

}  // namespace plom::platform
