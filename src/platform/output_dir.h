// The directory extraction writes beneath. Every relative path is resolved
// inside it, so nothing created or written can land outside, even through
// links that already sit in it: a link whose target stays inside may be
// followed, one that leads out is refused, and a link at a file's own name
// is replaced rather than written through.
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
#include <string>
#include <string_view>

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
  // `relative` has no parent and creates nothing.
  BeneathStatus create_parent_directories(std::string_view relative);

  // Creates the file `relative` beneath the directory, or truncates it if it
  // exists, opened for writing. Its parent must exist. A link at that name
  // is removed first. `executable` files are created with mode 0777 instead
  // of 0666, both masked by the process umask as always (Windows has no
  // such bit).
  BeneathResult<File> create_file(std::string_view relative, bool executable);

 private:
  // Opens the directory, once; it must exist by then.
  BeneathStatus open_root();

  struct Handle;
  std::string path_;
  Resolver resolver_;
  std::unique_ptr<Handle> handle_;  // the opened directory, once created
};

}  // namespace plom::platform
