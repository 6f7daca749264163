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
    : path_(std::move(path)), resolver_(resolver) {}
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
                                       OutputDirectory::Resolver resolver) {
  relative = trim_trailing_separators(relative);
  if (relative.empty()) return {};
  const auto [parent_path, name] = split_last_component(relative);
  auto parent = open_directory_beneath(root, parent_path, resolver);
  if (!parent && !parent.error().escapes && parent.error().os.code == ENOENT) {
    if (auto made = make_directories_beneath(root, parent_path, resolver); !made) return made;
    parent = open_directory_beneath(root, parent_path, resolver);
  }
  if (!parent) return fail(std::move(parent).error());
  if (::mkdirat(parent->get(), std::string(name).c_str(), 0777) == 0) return {};
  const int error = errno;
  if (error == EEXIST) {
    // Existing directories count, also through a link that stays inside.
    auto existing = open_directory_beneath(root, relative, resolver);
    if (existing) return {};
    if (existing.error().escapes) return fail(std::move(existing).error());
  }
  return os_failure(error);
}

}  // namespace

BeneathStatus OutputDirectory::create_parent_directories(std::string_view relative) {
  if (relative.empty()) return {};
  if (!handle_) {
    if (auto created = create_directories(path_); !created) {
      return fail(BeneathError{false, std::move(created).error()});
    }
  }
  if (auto opened = open_root(); !opened) return opened;
  const std::string_view parent = split_last_component(trim_trailing_separators(relative)).parent;
  return make_directories_beneath(handle_->fd.get(), parent, resolver_);
}

BeneathResult<File> OutputDirectory::create_file(std::string_view relative, bool executable) {
  const auto [parent_path, name_view] = split_last_component(relative);
  // A name ending in a separator names a directory, never a file to create.
  if (name_view.empty()) return os_failure(EISDIR);
  if (auto opened = open_root(); !opened) return fail(std::move(opened).error());
  auto parent = open_directory_beneath(handle_->fd.get(), parent_path, resolver_);
  if (!parent) return fail(std::move(parent).error());

  const std::string name(name_view);
  if (auto checked = check_system_path(name); !checked) return os_failure(EINVAL);
  const mode_t mode = executable ? 0777 : 0666;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  auto open_name = [&](int extra) {
    int fd;
    do fd = ::openat(parent->get(), name.c_str(), flags | extra, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open_name(0);
  if (fd < 0 && errno == ELOOP && is_link(parent->get(), name)) {
    // A link at the file's own name is replaced, never written through; the
    // new file must then be the one this call creates.
    if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return os_failure(errno);
    fd = open_name(O_EXCL);
  }
  if (fd < 0) return os_failure(errno);
  return File::adopt(fd);
}

BeneathStatus OutputDirectory::open_root() {
  if (handle_) return {};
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
