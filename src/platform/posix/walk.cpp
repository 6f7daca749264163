/*
 * Reads directories through descriptors for the walker: describe_root classifies the starting
 * path, open() turns a directory into a listing, and next() hands out its entries one by one
 * through describe(). While a parent's listing is open, names are resolved against its descriptor;
 * afterwards full paths are used. The directory handle is the shared state: next() closes it at
 * the end or on a read error, and is_open() then turns false, which callers check before calling
 * next() again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/directory_listing.h"
#include "platform/posix/stat_fields.h"
#include "platform/posix/system_path.h"

namespace plom::platform {
namespace {

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular_file;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::other;
}

// The type comes from the listing; only regular files (for their size) and
// entries the file system does not type cost a stat, which never follows a link.
ListedItem describe(int directory_fd, const std::string& directory_path, const dirent& entry) {
  Listed listed;
  listed.name = entry.d_name;
  switch (entry.d_type) {
    case DT_DIR: listed.type = EntryType::directory; return listed;
    case DT_LNK: listed.type = EntryType::link; return listed;
    case DT_REG:
    case DT_UNKNOWN: break;
    // Sockets, devices and the like leave here without a stat, so their size and status stay
    // unset.
    default: return listed;
  }
  struct stat info;
  if (::fstatat(directory_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(WalkError{join_walk_path(directory_path, listed.name), OsError::last()});
  }
  // The stat's answer replaces the listing's, since the entry may have been exchanged in between.
  listed.type = type_of(info.st_mode);
  if (listed.type == EntryType::regular_file) listed.size = uint64_t(info.st_size);
  listed.status = entry_status_of(info);
  return listed;
}

struct CloseDirectory {
  void operator()(DIR* handle) const { ::closedir(handle); }
};


}  // namespace

// For a link, the second call overwrites `info` with the target's data, so `type` stays link while
// `is_directory` speaks of the target. A dangling link therefore fails as a whole.
OsResult<RootDescription> describe_root(const std::string& root) {
  PLOM_FORWARD_IF_ERROR(check_system_path(root));
  struct stat info;
  if (::lstat(root.c_str(), &info) != 0) return fail(OsError::last());
  RootDescription described{type_of(info.st_mode)};
  if (described.type == EntryType::regular_file) described.size = uint64_t(info.st_size);
  if (described.type == EntryType::link && ::stat(root.c_str(), &info) != 0) return fail(OsError::last());
  described.is_directory = S_ISDIR(info.st_mode);
  return described;
}

struct DirectoryListing::State {
  std::unique_ptr<DIR, CloseDirectory> handle;
};

// By the parent's handle while its listing is open, else by the full path.
struct DirectoryListing::Located {
  // Both fields are borrowed, so the parent's listing and the caller's strings must outlive their
  // use.
  int base = AT_FDCWD;
  const char* name = nullptr;
};

// With a/b still open, entry c of it becomes its descriptor and "c"; once that listing is closed,
// AT_FDCWD and "a/b/c". The root has an empty name and goes by its path.
DirectoryListing::Located DirectoryListing::locate(const DirectoryListing* parent, const std::string& name,
                                                   const std::string& path) {
  if (!name.empty() && parent != nullptr && parent->is_open()) {
    return {::dirfd(parent->state_->handle.get()), name.c_str()};
  }
  return {AT_FDCWD, path.c_str()};
}

DirectoryListing::DirectoryListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryListing::DirectoryListing(DirectoryListing&&) noexcept = default;
DirectoryListing& DirectoryListing::operator=(DirectoryListing&&) noexcept = default;
DirectoryListing::~DirectoryListing() = default;

OsResult<DirectoryListing> DirectoryListing::open(const DirectoryListing* parent, const std::string& name,
                                                  const std::string& path, size_t depth) {
  const Located at = locate(parent, name, path);
  // Below the root a directory was listed as one; if a link has taken its
  // place since, it is not followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0);
  const int fd = ::openat(at.base, at.name, flags);
  if (fd < 0) return fail(OsError::last());
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    // Saved first, because close may change errno.
    OsError error = OsError::last();
    ::close(fd);
    return fail(error);
  }
  // From here closedir also closes the descriptor.
  return DirectoryListing(std::make_unique<State>(State{std::unique_ptr<DIR, CloseDirectory>(handle)}));
}

OsResult<EntryStatus> DirectoryListing::status(const DirectoryListing* parent, const std::string& name,
                                                const std::string& path) {
  const Located at = locate(parent, name, path);
  struct stat info;
  if (::fstatat(at.base, at.name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(OsError::last());
  return entry_status_of(info);
}

OsResult<std::string> DirectoryListing::link_target(const DirectoryListing* parent, const std::string& name,
                                                    const std::string& path) {
  const Located at = locate(parent, name, path);
  // Grown until the target fits with room to spare: a full buffer may have
  // cut it short.
  std::string target(256, '\0');
  for (;;) {
    // readlinkat cuts silently and adds no NUL. A target of 256 bytes fills the first buffer, so
    // it is read again with 512 and accepted at 256.
    const ssize_t length = ::readlinkat(at.base, at.name, target.data(), target.size());
    if (length < 0) return fail(OsError::last());
    if (size_t(length) < target.size()) {
      target.resize(size_t(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool DirectoryListing::is_open() const { return state_ && state_->handle != nullptr; }

std::optional<ListedItem> DirectoryListing::next(const std::string& path) {
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(state_->handle.get());
    if (entry == nullptr) {
      int error = errno;
      state_->handle.reset();
      if (error != 0) return ListedItem(fail(WalkError{path, OsError::from_code(error)}));
      return std::nullopt;
    }
    // Following these would lead the walk back into itself or up to its parent.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return describe(::dirfd(state_->handle.get()), path, *entry);
  }
}

}  // namespace plom::platform
