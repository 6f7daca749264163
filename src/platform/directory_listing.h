// What the directory walker (platform/walk.cpp) asks of the system: how the
// root looks, and one directory's listing, entry by entry, in the order the
// system gives. The traversal is the walker's; posix/ and windows/ list.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/walk.h"

namespace plom::platform {

// One entry of a listing, relative to its directory.
struct Listed {
  std::string name;
  EntryType type = EntryType::other;
  uint64_t size = 0;  // for regular files
  // Where the listing had to ask the system for it anyway (a regular file's
  // size, on POSIX), so that asking again costs nothing.
  std::optional<EntryStatus> status;
};
using ListedItem = Expected<Listed, WalkError>;

// `name` beneath `parent` as the walker reports it: the root stays exactly as
// given, and each component is joined to its parent with one separator.
std::string join_walk_path(const std::string& parent, const std::string& name);

struct RootDescription {
  EntryType type = EntryType::other;  // the root itself: a link is not followed
  uint64_t size = 0;                  // for a regular file
  bool is_directory = false;          // what it leads to, when it is a link
};
OsResult<RootDescription> describe_root(const std::string& root);

class DirectoryListing {
 public:
  // Starts listing the directory at `path`. Below the root, `name` names it
  // in `parent`, whose listing may still be open; if a link has taken its
  // place since it was listed, it is not followed.
  static OsResult<DirectoryListing> open(const DirectoryListing* parent, const std::string& name,
                                         const std::string& path, size_t depth);

  // Of `name` in `parent` while its listing is open, else of `path`; a
  // link is not followed.
  static OsResult<EntryStatus> status(const DirectoryListing* parent, const std::string& name,
                                      const std::string& path);
  static OsResult<std::string> link_target(const DirectoryListing* parent, const std::string& name,
                                           const std::string& path);

  DirectoryListing(DirectoryListing&&) noexcept;
  DirectoryListing& operator=(DirectoryListing&&) noexcept;
  ~DirectoryListing();

  // Whether the system still holds the listing open.
  bool is_open() const;
  // The next entry, "." and ".." left out; nullopt once the listing ends,
  // which closes it. `path` is the directory's, for errors.
  std::optional<ListedItem> next(const std::string& path);

 private:
  struct State;
  // Where the system's calls reach `name` in `parent` (defined where the
  // system needs it).
  struct Located;
  static Located locate(const DirectoryListing* parent, const std::string& name, const std::string& path);
  explicit DirectoryListing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace plom::platform
