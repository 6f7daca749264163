#include "platform/output_dir.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "platform/partial_name.h"
#include "platform/windows/rename_open.h"
#include "platform/windows/wide.h"

namespace plom::platform {
namespace {

// Directories on the way are held open without delete sharing, so none of
// them can be renamed or swapped for a link while a call works beneath them.
constexpr DWORD SHARE_HELD = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~OwnedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

Unexpected<BeneathError> os_failure(DWORD code) {
  return fail(BeneathError{false, OsError::from_code(int(code))});
}
Unexpected<BeneathError> escapes() { return fail(BeneathError{true, {}}); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

struct Split {
  std::string_view parent;  // empty for the directory itself
  std::string_view name;
};

Split split_last(std::string_view relative) {
  size_t separator = relative.find_last_of("/\\");
  if (separator == std::string_view::npos) return {{}, relative};
  return {relative.substr(0, separator), relative.substr(separator + 1)};
}

std::string_view trim_trailing_separators(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  return path;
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

// The directory `relative` beneath `root`, with every directory on the way
// held open. No link or junction is followed: meeting one is leaving.
struct Resolved {
  std::wstring path;
  std::vector<OwnedHandle> held;
};

BeneathResult<Resolved> open_directory_beneath(const std::wstring& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return os_failure(ERROR_INVALID_NAME);
  Resolved resolved{root, {}};
  while (!relative.empty()) {
    size_t separator = relative.find_first_of("/\\");
    const std::string_view component = relative.substr(0, separator);
    relative.remove_prefix(separator == std::string_view::npos ? relative.size() : separator + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") return escapes();
    const std::wstring name = wide_from_utf8(component);
    if (!is_plain_name(name)) return escapes();
    resolved.path += L'\\';
    resolved.path += name;
    OwnedHandle handle(CreateFileW(resolved.path.c_str(), FILE_READ_ATTRIBUTES, SHARE_HELD, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) return os_failure(GetLastError());
    if (is_link(handle.get())) return escapes();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.get(), &info)) return os_failure(GetLastError());
    // What the system itself says of a path that runs through a file.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return os_failure(ERROR_PATH_NOT_FOUND);
    resolved.held.push_back(std::move(handle));
  }
  return resolved;
}

bool is_missing(const BeneathError& error) {
  return !error.escapes && (error.os.code == ERROR_FILE_NOT_FOUND || error.os.code == ERROR_PATH_NOT_FOUND);
}

// Creates `relative` and its missing ancestors beneath `root`, as mkdir -p
// would: the deepest missing directory's error is the one reported.
BeneathStatus make_directories_beneath(const std::wstring& root, std::string_view relative,
                                       std::vector<std::string>* made) {
  relative = trim_trailing_separators(relative);
  if (relative.empty()) return {};
  const auto [parent_path, name_view] = split_last(relative);
  auto parent = open_directory_beneath(root, parent_path);
  if (!parent && is_missing(parent.error())) {
    if (auto ancestors = make_directories_beneath(root, parent_path, made); !ancestors) {
      // A file where a parent should be: the system's word for the whole
      // path is the clearer one.
      if (!ancestors.error().escapes && ancestors.error().os.code == ERROR_ALREADY_EXISTS) {
        return fail(std::move(parent).error());
      }
      return ancestors;
    }
    parent = open_directory_beneath(root, parent_path);
  }
  if (!parent) return fail(std::move(parent).error());
  if (name_view.empty() || name_view == ".") return {};
  if (name_view == "..") return escapes();
  const std::wstring name = wide_from_utf8(name_view);
  if (!is_plain_name(name)) return escapes();
  if (CreateDirectoryW((parent->path + L'\\' + name).c_str(), nullptr)) {
    if (made != nullptr) made->emplace_back(relative);
    return {};
  }
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    // An existing directory counts; a link there is refused.
    auto existing = open_directory_beneath(root, relative);
    if (existing) return {};
    if (existing.error().escapes) return fail(std::move(existing).error());
  }
  return os_failure(error);
}

}  // namespace

struct OutputDirectory::Handle {
  std::wstring path;  // absolute, with the \\?\ prefix
  OwnedHandle held;
};

OutputDirectory::OutputDirectory(std::string path, Resolver resolver)
    : path_(std::move(path)), resolver_(resolver), root_mutex_(std::make_unique<std::mutex>()) {}
OutputDirectory::OutputDirectory(OutputDirectory&&) noexcept = default;
OutputDirectory& OutputDirectory::operator=(OutputDirectory&&) noexcept = default;
OutputDirectory::~OutputDirectory() = default;

BeneathStatus OutputDirectory::create_parent_directories(std::string_view relative,
                                                         std::vector<std::string>* made) {
  if (relative.empty()) return {};
  if (auto opened = open_root(true); !opened) return opened;
  const std::string_view parent = split_last(trim_trailing_separators(relative)).parent;
  return make_directories_beneath(handle_->path, parent, made);
}

void OutputDirectory::remove_made_directories(std::span<const std::string> made) {
  if (made.empty() || !open_root()) return;
  for (auto directory = made.rbegin(); directory != made.rend(); ++directory) {
    const auto [parent_path, name] = split_last(*directory);
    // Through its parent, resolved beneath as when it was made; only an
    // empty directory goes.
    auto parent = open_directory_beneath(handle_->path, parent_path);
    if (parent) (void)RemoveDirectoryW((parent->path + L'\\' + wide_from_utf8(name)).c_str());
  }
}

struct OutputDirectory::Parent {
  Resolved resolved;  // every directory on the way held open
  std::wstring path;  // the file's own
};

BeneathResult<OutputDirectory::Parent> OutputDirectory::open_parent(std::string_view relative) {
  const auto [parent_path, name_view] = split_last(relative);
  // A name ending in a separator names a directory, never a file to create.
  if (name_view.empty()) return os_failure(ERROR_DIRECTORY);
  if (name_view == "." || name_view == "..") return escapes();
  if (auto opened = open_root(); !opened) return fail(std::move(opened).error());
  auto parent = open_directory_beneath(handle_->path, parent_path);
  if (!parent) return fail(std::move(parent).error());
  const std::wstring name = wide_from_utf8(name_view);
  if (!is_plain_name(name)) return escapes();
  std::wstring path = parent->path + L'\\' + name;
  return Parent{std::move(*parent), std::move(path)};
}

namespace {

// Whether an open file has names besides the one it was opened by.
bool has_other_links(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks > 1;
}

}  // namespace

BeneathResult<File> OutputDirectory::create_file(std::string_view relative, bool executable) {
  (void)executable;  // Windows files have no executable bit
  auto parent = open_parent(relative);
  if (!parent) return fail(std::move(parent).error());
  const std::wstring& path = parent->path;

  // Opened as it stands, link or not, so nothing is written through a link.
  auto open_name = [&](DWORD disposition) {
    return OwnedHandle(CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  OwnedHandle handle = open_name(OPEN_ALWAYS);
  if (handle.get() == INVALID_HANDLE_VALUE) {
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
  if (handle.get() == INVALID_HANDLE_VALUE) return os_failure(GetLastError());
  // An existing file is cut to nothing, whatever its attributes.
  if (!SetEndOfFile(handle.get())) return os_failure(GetLastError());
  return File::adopt(handle.release());
}

struct DirectoryBeneath::State {
  Resolved resolved;  // every directory on the way held open
};

DirectoryBeneath::DirectoryBeneath(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryBeneath::DirectoryBeneath(DirectoryBeneath&&) noexcept = default;
DirectoryBeneath& DirectoryBeneath::operator=(DirectoryBeneath&&) noexcept = default;
DirectoryBeneath::~DirectoryBeneath() = default;

BeneathResult<std::optional<File>> DirectoryBeneath::create_new_file(const std::string& name, bool executable) {
  (void)executable;  // Windows files have no executable bit
  const std::wstring wide_name = wide_from_utf8(name);
  if (name.empty() || name == "." || name == ".." || !is_plain_name(wide_name)) return escapes();
  const std::wstring path = state_->resolved.path + L'\\' + wide_name;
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

BeneathResult<DirectoryBeneath> OutputDirectory::open_parent_directory(std::string_view relative,
                                                                       std::vector<std::string>* made) {
  if (auto created = create_parent_directories(relative, made); !created) return fail(std::move(created).error());
  if (auto opened = open_root(); !opened) return fail(std::move(opened).error());
  auto directory = open_directory_beneath(handle_->path, split_last(relative).parent);
  if (!directory) return fail(std::move(directory).error());
  return DirectoryBeneath(std::make_unique<DirectoryBeneath::State>(DirectoryBeneath::State{std::move(*directory)}));
}

struct PendingFile::State {
  std::vector<OwnedHandle> held;  // the directories on the way
  std::wstring path;
  std::wstring partial;
  File file;
  bool committed = false;

  ~State() {
    // Opened with delete sharing, so this works while the file is still
    // open; it then goes with its last handle.
    if (!committed) DeleteFileW(partial.c_str());
  }
};

PendingFile::PendingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;
PendingFile::~PendingFile() = default;

File& PendingFile::file() { return state_->file; }

BeneathStatus PendingFile::commit() {
  // Replaces a link or another hard link's name rather than what it names.
  if (!rename_open_file_over(state_->file.handle(), state_->path) &&
      !MoveFileExW(state_->partial.c_str(), state_->path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return os_failure(GetLastError());
  }
  state_->committed = true;
  return {};
}

BeneathResult<PendingFile> OutputDirectory::create_pending_file(std::string_view relative,
                                                                bool executable) {
  (void)executable;  // Windows files have no executable bit
  auto parent = open_parent(relative);
  if (!parent) return fail(std::move(parent).error());
  const DWORD attributes = GetFileAttributesW(parent->path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // What opening a directory for writing would say.
    return os_failure(ERROR_ACCESS_DENIED);
  }
  const size_t name_start = parent->path.find_last_of(L'\\') + 1;
  const std::string name = utf8_from_wide(std::wstring_view(parent->path).substr(name_start));
  for (int attempt = 0;; ++attempt) {
    std::wstring partial = parent->path.substr(0, name_start) + wide_from_utf8(partial_name(name));
    // DELETE lets commit() rename the file through this very handle.
    HANDLE handle = CreateFileW(partial.c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == PARTIAL_NAME_ATTEMPTS) {
        return os_failure(error);
      }
      continue;
    }
    return PendingFile(std::unique_ptr<PendingFile::State>(new PendingFile::State{
        std::move(parent->resolved.held), std::move(parent->path), std::move(partial), File::adopt(handle)}));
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
  (void)resolver_;  // one way to resolve on Windows: component by component
  auto root = absolute_system_path(wide_from_utf8(path_.empty() ? "." : path_));
  if (!root) return fail(BeneathError{false, std::move(root).error()});
  // The directory itself and its ancestors are the caller's choice and are
  // followed as usual.
  OwnedHandle held(CreateFileW(root->c_str(), FILE_READ_ATTRIBUTES, SHARE_HELD, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (held.get() == INVALID_HANDLE_VALUE) return os_failure(GetLastError());
  // Names are joined with one separator of their own ("\\?\C:" + "\\x").
  while (!root->empty() && root->back() == L'\\') root->pop_back();
  handle_ = std::make_unique<Handle>(Handle{std::move(*root), std::move(held)});
  return {};
}

}  // namespace plom::platform
