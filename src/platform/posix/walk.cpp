#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/system_path.h"

namespace plom::platform {
namespace {

using WalkItem = Expected<WalkEntry, WalkError>;

// The root stays exactly as given; each component is joined to its parent
// with one '/', and none is added after a root that already ends in one.
std::string join(const std::string& parent, const std::string& name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path = parent;
  if (!path.empty() && path.back() != PATH_SEPARATOR) path += PATH_SEPARATOR;
  path += name;
  return path;
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular_file;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::other;
}

// One entry of a directory listing, relative to its directory.
struct Listed {
  std::string name;
  EntryType type = EntryType::other;
  uint64_t size = 0;
};
using ListedItem = Expected<Listed, WalkError>;

// The type comes from the listing; only regular files (for their size) and
// entries the file system does not type cost a stat, which never follows a link.
ListedItem describe(int directory_fd, const std::string& directory_path, const dirent& entry) {
  Listed listed{entry.d_name};
  switch (entry.d_type) {
    case DT_DIR: listed.type = EntryType::directory; return listed;
    case DT_LNK: listed.type = EntryType::link; return listed;
    case DT_REG:
    case DT_UNKNOWN: break;
    default: return listed;
  }
  struct stat info;
  if (::fstatat(directory_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(WalkError{join(directory_path, listed.name), OsError::last()});
  }
  listed.type = type_of(info.st_mode);
  if (listed.type == EntryType::regular_file) listed.size = uint64_t(info.st_size);
  return listed;
}

struct CloseDirectory {
  void operator()(DIR* handle) const { ::closedir(handle); }
};

// A directory being listed. Once its handle is given up, the rest of its
// entries come from `read_ahead`.
struct Frame {
  std::string path;
  size_t depth = 0;
  std::unique_ptr<DIR, CloseDirectory> handle;
  std::vector<ListedItem> read_ahead;
  size_t next_read_ahead = 0;
};

// The next entry from the open handle; closes it once the listing ends.
std::optional<ListedItem> read_from_handle(Frame& frame) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(frame.handle.get());
    if (entry == nullptr) {
      int error = errno;
      frame.handle.reset();
      if (error != 0) return ListedItem(fail(WalkError{frame.path, OsError::from_code(error)}));
      return std::nullopt;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return describe(::dirfd(frame.handle.get()), frame.path, *entry);
  }
}

std::optional<ListedItem> read_next(Frame& frame) {
  if (frame.handle) return read_from_handle(frame);
  if (frame.next_read_ahead == frame.read_ahead.size()) return std::nullopt;
  return std::move(frame.read_ahead[frame.next_read_ahead++]);
}

void give_up_handle(Frame& frame) {
  while (frame.handle) {
    if (auto item = read_from_handle(frame)) frame.read_ahead.push_back(std::move(*item));
  }
}

// A directory that has been yielded and is entered on the next step.
struct PendingDirectory {
  std::string path;
  std::string name;  // relative to the innermost frame; empty for the root
  size_t depth = 0;
};

}  // namespace

struct DirectoryWalker::State {
  std::string root;
  bool started = false;
  std::vector<Frame> frames;  // outermost first
  std::optional<PendingDirectory> pending;

  WalkItem start();
  std::optional<WalkError> enter(const PendingDirectory& directory);
  void make_room_for_handle();
};

WalkItem DirectoryWalker::State::start() {
  if (auto checked = check_system_path(root); !checked) {
    return fail(WalkError{root, std::move(checked).error()});
  }
  struct stat info;
  if (::lstat(root.c_str(), &info) != 0) return fail(WalkError{root, OsError::last()});
  WalkEntry entry{root, 0, type_of(info.st_mode)};
  if (entry.type == EntryType::regular_file) entry.size = uint64_t(info.st_size);
  // A root that is a link is reported as one, but walked as what it leads to.
  if (entry.type == EntryType::link && ::stat(root.c_str(), &info) != 0) {
    return fail(WalkError{root, OsError::last()});
  }
  if (S_ISDIR(info.st_mode)) pending = PendingDirectory{root, {}, 0};
  return entry;
}

void DirectoryWalker::State::make_room_for_handle() {
  size_t open = size_t(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.handle != nullptr; }));
  if (open < MAX_OPEN_DIRECTORIES) return;
  auto outermost = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.handle != nullptr; });
  give_up_handle(*outermost);
}

std::optional<WalkError> DirectoryWalker::State::enter(const PendingDirectory& directory) {
  make_room_for_handle();
  // Relative to the parent's handle while it is open; by full path otherwise.
  bool from_parent = !directory.name.empty() && !frames.empty() && frames.back().handle;
  int base = from_parent ? ::dirfd(frames.back().handle.get()) : AT_FDCWD;
  const std::string& name = from_parent ? directory.name : directory.path;
  // Below the root a directory was listed as one; if a link has taken its
  // place since, it is not followed.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (directory.depth > 0 ? O_NOFOLLOW : 0);
  int fd = ::openat(base, name.c_str(), flags);
  if (fd < 0) return WalkError{directory.path, OsError::last()};
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    OsError error = OsError::last();
    ::close(fd);
    return WalkError{directory.path, error};
  }
  frames.push_back(Frame{directory.path, directory.depth, std::unique_ptr<DIR, CloseDirectory>(handle), {}, 0});
  return std::nullopt;
}

DirectoryWalker::DirectoryWalker(std::string root) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
}

DirectoryWalker::~DirectoryWalker() = default;

void DirectoryWalker::skip_directory() { state_->pending.reset(); }

std::optional<WalkItem> DirectoryWalker::next() {
  State& state = *state_;
  if (!state.started) {
    state.started = true;
    return state.start();
  }
  if (state.pending) {
    PendingDirectory directory = std::move(*state.pending);
    state.pending.reset();
    if (auto error = state.enter(directory)) return WalkItem(fail(std::move(*error)));
  }
  while (!state.frames.empty()) {
    std::optional<ListedItem> item = read_next(state.frames.back());
    if (!item) {
      state.frames.pop_back();
      continue;
    }
    if (!item->ok()) return WalkItem(fail(std::move(*item).error()));
    Listed& listed = item->value();
    const Frame& parent = state.frames.back();
    WalkEntry entry{join(parent.path, listed.name), parent.depth + 1, listed.type, listed.size};
    if (entry.type == EntryType::directory) {
      state.pending = PendingDirectory{entry.path, std::move(listed.name), entry.depth};
    }
    return entry;
  }
  return std::nullopt;
}

}  // namespace plom::platform
