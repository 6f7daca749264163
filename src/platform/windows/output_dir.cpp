#include "platform/output_dir.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "platform/directory_beneath.h"
#include "platform/handle.h"
#include "platform/partial_name.h"
#include "platform/path.h"
#include "platform/windows/file_time.h"
#include "platform/windows/rename_open.h"
#include "platform/windows/wide.h"

namespace plom::platform {

struct HeldDirectory {
  std::wstring path;              // absolute, with the \\?\ prefix
  std::vector<OwnedHandle> held;  // the directories on the way, held open
};

namespace {

// Directories on the way are held open without delete sharing, so none of
// them can be renamed or swapped for a link while a call works beneath them.
constexpr DWORD SHARE_HELD = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Unexpected<BeneathError> os_failure(DWORD code) {
  return fail(BeneathError{false, OsError::from_code(int(code))});
}

// Whether an open file or directory is a symbolic link or a junction. Other
// reparse points (deduplicated or cloud files) are ordinary entries.
bool is_link(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    // Not known: any reparse point counts as a link.
    BY_HANDLE_FILE_INFORMATION basic;
    return !GetFileInformationByHandle(handle, &basic) ||
           (basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

bool is_reparse_point(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A component's name, refused when it could name something other than an
// entry of its directory: a drive or stream (":"), or a NUL.
bool is_plain_name(const std::wstring& name) {
  return name.find(L':') == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

// What joins a name to its directory's path.
std::wstring path_in(const HeldDirectory& directory, std::string_view name) {
  return directory.path + L'\\' + wide_from_utf8(name);
}

}  // namespace

void HeldDirectoryDeleter::operator()(HeldDirectory* directory) const { delete directory; }

BeneathResult<Held> open_root_directory(const std::string& path) {
  auto root = absolute_system_path(wide_from_utf8(path));
  if (!root) return fail(BeneathError{false, std::move(root).error()});
  // The directory itself and its ancestors are the caller's choice and are
  // followed as usual.
  OwnedHandle held(CreateFileW(root->c_str(), FILE_READ_ATTRIBUTES, SHARE_HELD, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!held) return os_failure(GetLastError());
  // Names are joined with one separator of their own ("\\?\C:" + "\\x").
  while (!root->empty() && root->back() == L'\\') root->pop_back();
  Held directory(new HeldDirectory{std::move(*root), {}});
  directory->held.push_back(std::move(held));
  return directory;
}

BeneathStatus check_relative_path(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return os_failure(ERROR_INVALID_NAME);
  return {};
}

// One way to resolve on Windows: component by component, every directory on
// the way held open.
std::optional<BeneathResult<Held>> open_whole_path_beneath(const HeldDirectory&, std::string_view,
                                                           OutputDirectory::Resolver) {
  return std::nullopt;
}

BeneathResult<Held> start_at(const HeldDirectory& root) { return Held(new HeldDirectory{root.path, {}}); }

// No link or junction is followed: meeting one is leaving.
BeneathStatus step_into(HeldDirectory& current, std::string_view component) {
  const std::wstring name = wide_from_utf8(component);
  if (!is_plain_name(name)) return escapes();
  current.path += L'\\';
  current.path += name;
  OwnedHandle handle(CreateFileW(current.path.c_str(), FILE_READ_ATTRIBUTES, SHARE_HELD, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return os_failure(GetLastError());
  if (is_link(handle.get())) return escapes();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) return os_failure(GetLastError());
  // What the system itself says of a path that runs through a file.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return os_failure(ERROR_PATH_NOT_FOUND);
  current.held.push_back(std::move(handle));
  return {};
}

BeneathStatus make_directory(const HeldDirectory& parent, std::string_view name) {
  // "." is there already.
  if (name == ".") return os_failure(ERROR_ALREADY_EXISTS);
  if (name == "..") return escapes();
  const std::wstring wide_name = wide_from_utf8(name);
  if (!is_plain_name(wide_name)) return escapes();
  if (!CreateDirectoryW((parent.path + L'\\' + wide_name).c_str(), nullptr)) return os_failure(GetLastError());
  return {};
}

void remove_directory(const HeldDirectory& parent, std::string_view name) {
  (void)RemoveDirectoryW(path_in(parent, name).c_str());
}

bool is_missing(const BeneathError& error) {
  return !error.escapes && (error.os.code == ERROR_FILE_NOT_FOUND || error.os.code == ERROR_PATH_NOT_FOUND);
}

bool is_existing(const BeneathError& error) { return !error.escapes && error.os.code == ERROR_ALREADY_EXISTS; }

// A file where a parent should be: the system's word for the whole path is
// the clearer one.
bool tells_less_than_parent(const BeneathError& error) { return is_existing(error); }

void remove_file_in(const HeldDirectory& directory, std::string_view name) {
  // Opened with delete sharing, so this works while the file is still
  // open; it then goes with its last handle.
  (void)DeleteFileW(path_in(directory, name).c_str());
}

BeneathStatus replace_in(const HeldDirectory& directory, const std::string& partial, const std::string& name,
                         const File& file) {
  const std::wstring destination = path_in(directory, name);
  if (!rename_open_file_over(file.handle(), destination) &&
      !MoveFileExW(path_in(directory, partial).c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return os_failure(GetLastError());
  }
  return {};
}

struct OutputDirectory::Parent {
  Held directory;     // every directory on the way held open
  std::wstring path;  // the file's own
};

BeneathResult<OutputDirectory::Parent> OutputDirectory::open_parent(std::string_view relative) {
  const auto [parent_path, name_view] = split_last_component(relative);
  // A name ending in a separator names a directory, never a file to create.
  if (name_view.empty()) return os_failure(ERROR_DIRECTORY);
  if (name_view == "." || name_view == "..") return escapes();
  PLOM_FORWARD_IF_ERROR(open_root());
  auto parent = open_directory_beneath(*handle_->root, parent_path, resolver_);
  PLOM_FORWARD_IF_ERROR(parent);
  const std::wstring name = wide_from_utf8(name_view);
  if (!is_plain_name(name)) return escapes();
  std::wstring path = (*parent)->path + L'\\' + name;
  return Parent{std::move(*parent), std::move(path)};
}

namespace {

// Whether an open file has names besides the one it was opened by.
bool has_other_links(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks > 1;
}

}  // namespace

BeneathResult<File> OutputDirectory::create_file(std::string_view relative, uint32_t mode) {
  (void)mode;  // Windows files have no mode bits
  auto parent = open_parent(relative);
  PLOM_FORWARD_IF_ERROR(parent);
  const std::wstring& path = parent->path;

  // Opened as it stands, link or not, so nothing is written through a link.
  auto open_name = [&](DWORD disposition) {
    return OwnedHandle(CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  OwnedHandle handle = open_name(OPEN_ALWAYS);
  if (!handle) {
    const DWORD error = GetLastError();
    // A link to a directory opens only as a directory: remove it if it is one.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool directory_link = attributes != INVALID_FILE_ATTRIBUTES &&
                                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!directory_link) return os_failure(error);
    if (!RemoveDirectoryW(path.c_str())) return os_failure(GetLastError());
    handle = open_name(CREATE_NEW);
  } else if (is_reparse_point(handle.get()) || has_other_links(handle.get())) {
    // A link at the file's own name, or a file with other hard links, is
    // replaced, never written through; the new file must then be the one
    // this call creates. Other reparse points (deduplicated or cloud files)
    // are replaced alike, as every byte of them is rewritten anyway.
    FILE_DISPOSITION_INFO remove{TRUE};
    if (!SetFileInformationByHandle(handle.get(), FileDispositionInfo, &remove, sizeof remove)) {
      return os_failure(GetLastError());
    }
    handle = OwnedHandle();
    handle = open_name(CREATE_NEW);
  }
  if (!handle) return os_failure(GetLastError());
  // An existing file is cut to nothing, whatever its attributes.
  if (!SetEndOfFile(handle.get())) return os_failure(GetLastError());
  return File::adopt(handle.release());
}

BeneathResult<std::optional<File>> DirectoryBeneath::create_new_file(const std::string& name, uint32_t) {
  // Windows files have no mode bits.
  const std::wstring wide_name = wide_from_utf8(name);
  if (name.empty() || name == "." || name == ".." || !is_plain_name(wide_name)) return escapes();
  const std::wstring path = state_->directory->path + L'\\' + wide_name;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return std::optional<File>(File::adopt(handle));
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return std::optional<File>();
  return os_failure(error);
}

void OutputDirectory::remove_file(std::string_view relative) {
  if (auto parent = open_parent(relative)) (void)DeleteFileW(parent->path.c_str());
}

BeneathResult<PendingFile> OutputDirectory::create_pending_file(std::string_view relative,
                                                                uint32_t mode) {
  (void)mode;  // Windows files have no mode bits
  auto parent = open_parent(relative);
  PLOM_FORWARD_IF_ERROR(parent);
  const DWORD attributes = GetFileAttributesW(parent->path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // What opening a directory for writing would say.
    return os_failure(ERROR_ACCESS_DENIED);
  }
  const size_t name_start = parent->path.find_last_of(L'\\') + 1;
  std::string name = utf8_from_wide(std::wstring_view(parent->path).substr(name_start));
  for (int attempt = 0;; ++attempt) {
    std::string partial = partial_name(name);
    // DELETE lets commit() rename the file through this very handle.
    HANDLE handle = CreateFileW(path_in(*parent->directory, partial).c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == PARTIAL_NAME_ATTEMPTS) {
        return os_failure(error);
      }
      continue;
    }
    return PendingFile(std::unique_ptr<PendingFile::State>(new PendingFile::State{
        std::move(parent->directory), std::move(name), std::move(partial), File::adopt(handle)}));
  }
}

namespace {

// What CreateHardLinkW says where the file system, not this extraction, is
// in the way: another volume, FAT or another file system without hard
// links, too many links.
bool refuses_hard_links(DWORD error) {
  return error == ERROR_NOT_SAME_DEVICE || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_TOO_MANY_LINKS;
}

bool is_taken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// Puts what `make(path)` (0, or the error) makes at `path` in `directory`: there at once where nothing stands, else under a partial
// name moved over what stands there, which is replaced and never written
// through (a directory there fails). Gives 0 or the error.
template <typename Make>
DWORD make_in_place_of(const HeldDirectory& directory, const std::wstring& path, Make&& make) {
  DWORD error = make(path);
  if (!is_taken(error)) return error;
  const std::string name = utf8_from_wide(std::wstring_view(path).substr(path.find_last_of(L'\\') + 1));
  for (int attempt = 0;; ++attempt) {
    const std::wstring partial = path_in(directory, partial_name(name));
    error = make(partial);
    if (is_taken(error) && attempt < PARTIAL_NAME_ATTEMPTS) continue;
    if (error != 0) return error;
    if (MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    error = GetLastError();
    (void)DeleteFileW(partial.c_str());
    (void)RemoveDirectoryW(partial.c_str());
    return error;
  }
}

// The entry at `path` itself, link or not, opened to set its times.
OwnedHandle open_to_set_times(const std::wstring& path) {
  return OwnedHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

BeneathStatus set_modified_time(HANDLE handle, int64_t mtime_ns) {
  const FILETIME time = filetime_from_ns(mtime_ns);
  if (!SetFileTime(handle, nullptr, nullptr, &time)) return os_failure(GetLastError());
  return {};
}

}  // namespace

BeneathResult<bool> OutputDirectory::create_hard_link(std::string_view existing, std::string_view relative) {
  auto from = open_parent(existing);
  PLOM_FORWARD_IF_ERROR(from);
  auto to = open_parent(relative);
  PLOM_FORWARD_IF_ERROR(to);
  const DWORD error = make_in_place_of(*to->directory, to->path, [&](const std::wstring& path) -> DWORD {
    return CreateHardLinkW(path.c_str(), from->path.c_str(), nullptr) ? 0 : GetLastError();
  });
  if (error == 0) return true;
  if (refuses_hard_links(error)) return false;
  return os_failure(error);
}

BeneathStatus OutputDirectory::create_symbolic_link(std::string_view relative, const std::string& target,
                                                    bool to_directory, int64_t mtime_ns) {
  auto parent = open_parent(relative);
  PLOM_FORWARD_IF_ERROR(parent);
  std::wstring wide_target = wide_from_utf8(target);
  for (wchar_t& c : wide_target) {
    if (c == L'/') c = L'\\';
  }
  // Without the privilege, Developer Mode lets a process create links when
  // it asks with the unprivileged flag; systems older than that flag refuse
  // it as a parameter, and are asked again without it.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (to_directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  const DWORD error = make_in_place_of(*parent->directory, parent->path, [&](const std::wstring& path) -> DWORD {
    if (CreateSymbolicLinkW(path.c_str(), wide_target.c_str(), flags)) return 0;
    if (GetLastError() != ERROR_INVALID_PARAMETER || (flags & SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
      return GetLastError();
    }
    flags &= ~DWORD(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    return CreateSymbolicLinkW(path.c_str(), wide_target.c_str(), flags) ? 0 : GetLastError();
  });
  if (error == ERROR_PRIVILEGE_NOT_HELD) {
    return fail(BeneathError{false, OsError::with_message(
                                        OsError::from_code(int(error)).text() +
                                        "; creating symbolic links on Windows needs Developer Mode or the "
                                        "privilege to create them (SeCreateSymbolicLinkPrivilege)")});
  }
  if (error != 0) return os_failure(error);
  OwnedHandle link = open_to_set_times(parent->path);
  if (!link) return os_failure(GetLastError());
  return set_modified_time(link.get(), mtime_ns);
}

BeneathStatus DirectoryBeneath::set_directory_mode_and_time(const std::string& name, uint32_t,
                                                           int64_t mtime_ns) {
  const std::wstring wide_name = wide_from_utf8(name);
  if (name.empty() || name == "." || name == ".." || !is_plain_name(wide_name)) return escapes();
  OwnedHandle directory = open_to_set_times(state_->directory->path + L'\\' + wide_name);
  if (!directory) return os_failure(GetLastError());
  // A link that stood there before, which the directory's files went
  // through: what it leads to is not this directory's to change.
  if (is_link(directory.get())) return {};
  return set_modified_time(directory.get(), mtime_ns);
}

}  // namespace plom::platform
