/*
 * Classifies file system entries for a directory walk and hands out a directory's entries one at a
 * time. The root is opened and asked about by handle, while listed entries are described from the
 * find data alone, without opening them; both are classed by the same rule. Opening a listing
 * already fetches its first entry, which waits in the state until next() takes it, and later calls
 * ask the system for more. The find handle is closed when the entries run out or an error ends
 * them, so next() needs a listing that is still open.
 */
#include <windows.h>

#include "platform/directory_listing.h"
#include "platform/handle.h"
#include "platform/windows/wide.h"

namespace plom::platform {
namespace {

// Symbolic links (to files or directories) and junctions are links; other
// reparse points (deduplicated or cloud files, for example) are what their
// attributes say.
bool is_link(DWORD attributes, DWORD reparse_tag) {
  // The tag counts only beside the reparse attribute: without it, the reserved field of the find
  // data has no defined meaning.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

EntryType type_of(DWORD attributes, DWORD reparse_tag) {
  // Links come first because a junction or a link to a directory carries the directory attribute
  // too, and would otherwise be reported as a directory.
  if (is_link(attributes, reparse_tag)) return EntryType::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::other;
  return EntryType::regular_file;
}

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1
// and low 5 give 4294967301.
uint64_t size_of(DWORD high, DWORD low) { return uint64_t(high) << 32 | low; }

Listed describe(const WIN32_FIND_DATAW& found) {
  // For a reparse point, dwReserved0 holds its tag.
  Listed listed{utf8_from_wide(found.cFileName), type_of(found.dwFileAttributes, found.dwReserved0)};
  if (listed.type == EntryType::regular_file) listed.size = size_of(found.nFileSizeHigh, found.nFileSizeLow);
  return listed;
}

bool is_dot_or_dot_dot(const wchar_t* name) {
  // Each test runs only if the one before it held, so nothing past the terminator is read. Names
  // such as ".git" and "..." do not match.
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Find handles are closed with FindClose, not CloseHandle, so they need a deleter of their own.
struct CloseFind {
  void operator()(HANDLE handle) const { FindClose(handle); }
};
using FindHandle = std::unique_ptr<void, CloseFind>;

// Attributes and reparse tag of `path` itself, a link not followed.
struct Described {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  uint64_t size = 0;
};

OsResult<Described> describe_path(const std::wstring& path, bool follow_links) {
  // Backup semantics is what lets CreateFileW open a directory; the reparse flag opens a link
  // itself instead of its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const OwnedHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, flags, nullptr));
  if (!handle) return fail(OsError::last());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandle(handle.get(), &info)) {
    return fail(OsError::last());
  }
  return Described{tag.FileAttributes, tag.ReparseTag, size_of(info.nFileSizeHigh, info.nFileSizeLow)};
}

}  // namespace

// A link keeps the type link, while is_directory tells of its target: a junction to a directory
// gives link and true. A link whose target cannot be opened is an error.
OsResult<RootDescription> describe_root(const std::string& root) {
  auto wide = system_path(root);
  PLOM_FORWARD_IF_ERROR(wide);
  auto described = describe_path(*wide, false);
  PLOM_FORWARD_IF_ERROR(described);
  RootDescription root_description{type_of(described->attributes, described->reparse_tag)};
  if (root_description.type == EntryType::regular_file) root_description.size = described->size;
  if (root_description.type == EntryType::link) {
    described = describe_path(*wide, true);
    PLOM_FORWARD_IF_ERROR(described);
  }
  root_description.is_directory = (described->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return root_description;
}

// The first entry arrives with the handle and waits in `found`.
struct DirectoryListing::State {
  FindHandle handle;
  WIN32_FIND_DATAW found;
  bool found_waiting = false;
};

// These members are defined here because destroying the unique_ptr needs the complete State.
DirectoryListing::DirectoryListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryListing::DirectoryListing(DirectoryListing&&) noexcept = default;
DirectoryListing& DirectoryListing::operator=(DirectoryListing&&) noexcept = default;
DirectoryListing::~DirectoryListing() = default;

OsResult<DirectoryListing> DirectoryListing::open(const DirectoryListing*, const std::string&,
                                                  const std::string& path, size_t) {
  // The pattern makes the search list what the directory holds; the bare path would find just the
  // directory itself.
  auto wide = system_path(join_walk_path(path, "*"));
  PLOM_FORWARD_IF_ERROR(wide);
  auto state = std::make_unique<State>();
  HANDLE handle = FindFirstFileExW(wide->c_str(), FindExInfoBasic, &state->found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A drive's root lists no "." and "..", so an empty one has no entries.
    if (error == ERROR_FILE_NOT_FOUND) return DirectoryListing(std::move(state));
    return fail(OsError::from_code(int(error)));
  }
  state->handle.reset(handle);
  state->found_waiting = true;
  return DirectoryListing(std::move(state));
}

bool DirectoryListing::is_open() const { return state_ && state_->handle != nullptr; }

std::optional<ListedItem> DirectoryListing::next(const std::string& path) {
  State& state = *state_;
  for (;;) {
    if (!state.found_waiting) {
      if (!FindNextFileW(state.handle.get(), &state.found)) {
        // Read before the handle is reset, since closing it may change the last error.
        const DWORD error = GetLastError();
        state.handle.reset();
        if (error != ERROR_NO_MORE_FILES) return ListedItem(fail(WalkError{path, OsError::from_code(int(error))}));
        return std::nullopt;
      }
    }
    // Cleared before the dot check, so that skipping "." fetches the next entry instead of meeting
    // the same one again.
    state.found_waiting = false;
    if (is_dot_or_dot_dot(state.found.cFileName)) continue;
    return ListedItem(describe(state.found));
  }
}

}  // namespace plom::platform
