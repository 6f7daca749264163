// The directory extraction writes beneath. Every relative path is resolved
// inside it, so nothing created or written can land outside, even through
// links that already sit in it: a link whose target stays inside may be
// followed, one that leads out is refused. What stands at a file's own name
// is written only when it is a regular file of a single link; anything else
// but a directory (a link, a file with other hard links, a FIFO, a socket, a
// device) is replaced by a new file, never opened for writing, as tar does.
//
// On Linux the kernel resolves beneath the directory (openat2 with
// RESOLVE_BENEATH). Where that call is missing, each component is opened in
// turn without following links, which is stricter: any link below the
// directory is refused. Windows always works that way, refusing symbolic
// links and junctions, and holds the directories on the way open so none can
// be swapped meanwhile. The directory itself and its ancestors are the
// caller's choice and are followed as usual.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/os_error.h"

namespace plom::platform {

// A step that failed beneath the directory: the system's error, or a path
// that would leave it.
struct BeneathError {
  bool escapes = false;
  OsError os;  // meaningful when !escapes
};

template <typename T>
using BeneathResult = Expected<T, BeneathError>;
using BeneathStatus = Expected<void, BeneathError>;

// A file written under a partial name (platform/partial_name.h) beside its
// destination beneath the output directory, which takes the destination's
// place only on commit(): until then whatever stands there is untouched, and
// a file never committed is removed. It holds its directory open, so it needs
// nothing more of the OutputDirectory and may be written on another thread.
class PendingFile {
 public:
  PendingFile(PendingFile&&) noexcept;
  PendingFile& operator=(PendingFile&&) noexcept;
  // Removes the partial file unless committed.
  ~PendingFile();

  File& file();
  // Renames the file over its destination, replacing what stands there
  // without opening it; the file stays open for the caller to close.
  BeneathStatus commit();

 private:
  friend class OutputDirectory;
  struct State;
  explicit PendingFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A directory beneath the output directory, held open: files are created
// in it by name alone, with no path resolved again. It needs nothing more of
// the OutputDirectory and may be used on another thread.
class DirectoryBeneath {
 public:
  DirectoryBeneath(DirectoryBeneath&&) noexcept;
  DirectoryBeneath& operator=(DirectoryBeneath&&) noexcept;
  ~DirectoryBeneath();

  // The file `name` created for writing only where nothing stands at that
  // name yet; nothing otherwise, leaving what stands there untouched. It
  // gets mode bits `mode` (at most 0777), less the umask (Windows keeps
  // none).
  BeneathResult<std::optional<File>> create_new_file(const std::string& name, uint32_t mode);

  // Sets the mode bits and modification time of the directory `name`, as
  // File::set_mode_and_time sets a file's (Windows keeps the time only). A
  // link at that name is left as it is.
  BeneathStatus set_directory_mode_and_time(const std::string& name, uint32_t mode, int64_t mtime_ns);

 private:
  friend class OutputDirectory;
  struct State;
  explicit DirectoryBeneath(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether a symbolic link is made knowing whether it leads to a directory
// (Windows makes directory links and file links), rather than as text alone.
#ifdef _WIN32
inline constexpr bool LINKS_KNOW_TARGET_KIND = true;
#else
inline constexpr bool LINKS_KNOW_TARGET_KIND = false;
#endif

// The calls below may run on several threads at once.
class OutputDirectory {
 public:
  // How paths are resolved beneath the directory; tests pick the fallback.
  enum class Resolver { best_available, component_by_component };

  // Nothing is touched until the first call below. An empty `path` is the
  // current directory.
  explicit OutputDirectory(std::string path, Resolver resolver = Resolver::best_available);
  OutputDirectory(OutputDirectory&&) noexcept;
  OutputDirectory& operator=(OutputDirectory&&) noexcept;
  ~OutputDirectory();

  // Creates the directories that lead to the file `relative` ("/"-separated)
  // beneath the directory, after creating the directory itself and its
  // missing ancestors. Existing directories count as success. An empty
  // `relative` has no parent and creates nothing. `made`, when given, gets
  // the directories beneath that this call created, outermost first.
  BeneathStatus create_parent_directories(std::string_view relative,
                                          std::vector<std::string>* made = nullptr);

  // The directory that holds the file `relative`, held open, once its
  // missing parents are created as create_parent_directories creates them.
  BeneathResult<DirectoryBeneath> open_parent_directory(std::string_view relative,
                                                        std::vector<std::string>* made = nullptr);

  // Removes the file `relative`, which this extraction created.
  void remove_file(std::string_view relative);

  // Removes directories that create_parent_directories made, innermost
  // first, each only while it is empty; what cannot be removed stays.
  void remove_made_directories(std::span<const std::string> made);

  // Creates the file `relative` beneath the directory, or truncates it if it
  // is a regular file of one link, keeping its mode, opened for writing. Its
  // parent must exist. Anything else at that name but a directory is removed
  // first, and nothing waits on it. A new file is created with the mode bits
  // `mode`, masked by the process umask as always (Windows has no such
  // bits).
  BeneathResult<File> create_file(std::string_view relative, uint32_t mode);

  // The file `relative` as a PendingFile: created as above, with the mode of
  // the regular file of one link it will replace, if there is one. A
  // directory at that name fails here, before anything is written.
  BeneathResult<PendingFile> create_pending_file(std::string_view relative, uint32_t mode);

  // Creates the directory `relative` and its missing ancestors, as
  // create_parent_directories creates a file's; an existing one counts.
  BeneathStatus create_directory(std::string_view relative);

  // Gives the file `existing` the further name `relative` (a hard link),
  // their parents being there: true once made, replacing anything but a
  // directory at that name, as create_file does; false, with nothing
  // changed, where the file system refuses the link (another device, a FAT
  // volume, too many links, not permitted).
  BeneathResult<bool> create_hard_link(std::string_view existing, std::string_view relative);

  // Creates the symbolic link `relative` holding `target`, which is neither
  // followed nor looked at, its parent being there, and gives the link
  // itself the modification time `mtime_ns`. Anything but a directory at
  // that name is replaced. Windows makes a link `to_directory` as one, and
  // fails saying so where the process may not create links.
  BeneathStatus create_symbolic_link(std::string_view relative, const std::string& target, bool to_directory,
                                     int64_t mtime_ns);

 private:
  // Opens the directory, once, after creating it and its missing ancestors
  // if `create` says so.
  BeneathStatus open_root(bool create = false);
  struct Parent;
  // The directory that holds `relative`, and the file's name in it.
  BeneathResult<Parent> open_parent(std::string_view relative);

  struct Handle;
  std::string path_;
  Resolver resolver_;
  std::unique_ptr<std::mutex> root_mutex_;  // guards handle_ until it is set
  std::unique_ptr<Handle> handle_;  // the opened directory, once created
};

}  // namespace plom::platform
