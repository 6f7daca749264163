#include "platform/walk.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/windows/wide.h"

namespace plom::platform {
namespace {

using WalkItem = Expected<WalkEntry, WalkError>;

// The root stays exactly as given; each component is joined to its parent
// with one backslash, and none is added after a root that already ends in a
// separator.
std::string join(const std::string& parent, const std::string& name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path = parent;
  if (!path.empty() && !is_path_separator(path.back())) path += PATH_SEPARATOR;
  path += name;
  return path;
}

// Symbolic links (to files or directories) and junctions are links; other
// reparse points (deduplicated or cloud files, for example) are what their
// attributes say.
bool is_link(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

EntryType type_of(DWORD attributes, DWORD reparse_tag) {
  if (is_link(attributes, reparse_tag)) return EntryType::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::other;
  return EntryType::regular_file;
}

uint64_t size_of(DWORD high, DWORD low) { return uint64_t(high) << 32 | low; }

// One entry of a directory listing, relative to its directory.
struct Listed {
  std::string name;
  EntryType type = EntryType::other;
  uint64_t size = 0;
};
using ListedItem = Expected<Listed, WalkError>;

Listed describe(const WIN32_FIND_DATAW& found) {
  // For a reparse point, dwReserved0 holds its tag.
  Listed listed{utf8_from_wide(found.cFileName), type_of(found.dwFileAttributes, found.dwReserved0)};
  if (listed.type == EntryType::regular_file) listed.size = size_of(found.nFileSizeHigh, found.nFileSizeLow);
  return listed;
}

bool is_dot_or_dot_dot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

struct CloseFind {
  void operator()(HANDLE handle) const { FindClose(handle); }
};
using FindHandle = std::unique_ptr<void, CloseFind>;

// A directory being listed. The first entry arrives with the handle and
// waits in `found`. Once the handle is given up, the rest of the entries come
// from `read_ahead`.
struct Frame {
  std::string path;
  size_t depth = 0;
  FindHandle handle;
  WIN32_FIND_DATAW found;
  bool found_waiting = false;
  std::vector<ListedItem> read_ahead;
  size_t next_read_ahead = 0;
};

// The next entry from the open handle; closes it once the listing ends.
std::optional<ListedItem> read_from_handle(Frame& frame) {
  for (;;) {
    if (!frame.found_waiting) {
      if (!FindNextFileW(frame.handle.get(), &frame.found)) {
        const DWORD error = GetLastError();
        frame.handle.reset();
        if (error != ERROR_NO_MORE_FILES) return ListedItem(fail(WalkError{frame.path, OsError::from_code(int(error))}));
        return std::nullopt;
      }
    }
    frame.found_waiting = false;
    if (is_dot_or_dot_dot(frame.found.cFileName)) continue;
    return ListedItem(describe(frame.found));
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
  size_t depth = 0;
};

// Attributes and reparse tag of `path` itself, a link not followed.
struct Described {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  uint64_t size = 0;
};

OsResult<Described> describe_path(const std::wstring& path, bool follow_links) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(OsError::last());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                     GetFileInformationByHandle(handle, &info);
  OsError error = OsError::last();
  CloseHandle(handle);
  if (!known) return fail(error);
  return Described{tag.FileAttributes, tag.ReparseTag, size_of(info.nFileSizeHigh, info.nFileSizeLow)};
}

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
  auto wide = system_path(root);
  if (!wide) return fail(WalkError{root, std::move(wide).error()});
  auto described = describe_path(*wide, false);
  if (!described) return fail(WalkError{root, std::move(described).error()});
  WalkEntry entry{root, 0, type_of(described->attributes, described->reparse_tag)};
  if (entry.type == EntryType::regular_file) entry.size = described->size;
  // A root that is a link is reported as one, but walked as what it leads to.
  if (entry.type == EntryType::link) {
    described = describe_path(*wide, true);
    if (!described) return fail(WalkError{root, std::move(described).error()});
  }
  if (described->attributes & FILE_ATTRIBUTE_DIRECTORY) pending = PendingDirectory{root, 0};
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
  auto wide = system_path(join(directory.path, "*"));
  if (!wide) return WalkError{directory.path, std::move(wide).error()};
  Frame frame;
  frame.path = directory.path;
  frame.depth = directory.depth;
  HANDLE handle = FindFirstFileExW(wide->c_str(), FindExInfoBasic, &frame.found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A drive's root lists no "." and "..", so an empty one has no entries.
    if (error == ERROR_FILE_NOT_FOUND) {
      frames.push_back(std::move(frame));
      return std::nullopt;
    }
    return WalkError{directory.path, OsError::from_code(int(error))};
  }
  frame.handle.reset(handle);
  frame.found_waiting = true;
  frames.push_back(std::move(frame));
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
    if (entry.type == EntryType::directory) state.pending = PendingDirectory{entry.path, entry.depth};
    return entry;
  }
  return std::nullopt;
}

}  // namespace plom::platform
