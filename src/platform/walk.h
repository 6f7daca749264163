// Recursive directory walk: depth first, pre-order, entries of a directory in
// the order the system lists them, never sorted. Links are reported as links
// and not followed, except that a root which is a link to a directory is
// walked as that directory. At most MAX_OPEN_DIRECTORIES directory
// handles are open at once; that never changes the order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/os_error.h"
#include "platform/path.h"

namespace plom::platform {

enum class EntryType { regular_file, directory, link, other };

struct WalkEntry {
  std::string path;  // root as given, then the components, each after one PATH_SEPARATOR
  size_t depth = 0;  // the root is 0
  EntryType type = EntryType::other;
  uint64_t size = 0;  // from the listing, for regular files
};

// What the system records of an entry itself (a link is not followed). The
// walk asks for it only when a caller does: it costs a system call an entry.
struct EntryStatus {
  uint32_t mode = 0;      // the mode bits, at most octal 7777
  int64_t mtime_ns = 0;   // modification time, nanoseconds since 1970
  uint64_t device = 0;    // with `inode`, names the file whatever its names
  uint64_t inode = 0;
  uint64_t link_count = 1;
};

struct WalkError {
  std::optional<std::string> path;  // the item being worked on, if known
  OsError error;
};

class DirectoryWalker {
 public:
  static constexpr size_t MAX_OPEN_DIRECTORIES = 10;

  explicit DirectoryWalker(std::string root);
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;
  ~DirectoryWalker();

  // The next entry; nullopt when the walk is done. After an error the walk
  // goes on with the next entry it can reach.
  std::optional<Expected<WalkEntry, WalkError>> next();
  // Leaves out the contents of the directory next() just gave.
  void skip_directory();
  // Of the entry next() just gave: its status, and for a link its target,
  // the bytes the system holds, never resolved.
  OsResult<EntryStatus> status() const;
  OsResult<std::string> link_target() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace plom::platform
