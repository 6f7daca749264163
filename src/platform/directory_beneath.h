// The system's part of OutputDirectory (platform/output_dir.h): a directory
// held open beneath the output directory, and the single steps that open,
// make and remove one without following links. The component loop, the
// making of missing parents and the rest of the bookkeeping are
// platform/output_dir.cpp's; posix/ and windows/ hold the system calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/output_dir.h"

namespace plom::platform {

// Defined by each system: on POSIX a descriptor; on Windows the directory's
// path with every directory on the way held open.
struct HeldDirectory;
struct HeldDirectoryDeleter {
  void operator()(HeldDirectory* directory) const;
};
using Held = std::unique_ptr<HeldDirectory, HeldDirectoryDeleter>;

inline Unexpected<BeneathError> escapes() { return fail(BeneathError{true, {}}); }

// The directory `relative` (possibly empty, for `root` itself) beneath
// `root`; the walk through its components is platform/output_dir.cpp's.
BeneathResult<Held> open_directory_beneath(const HeldDirectory& root, std::string_view relative,
                                           OutputDirectory::Resolver resolver);

// The output directory itself, `path` ("." when empty), followed as usual.
BeneathResult<Held> open_root_directory(const std::string& path);
// Refuses a relative path the system cannot take at all.
BeneathStatus check_relative_path(std::string_view relative);
// The whole of `relative` beneath `root` in one call, where the system can
// be trusted with that; nothing where it cannot.
std::optional<BeneathResult<Held>> open_whole_path_beneath(const HeldDirectory& root, std::string_view relative,
                                                           OutputDirectory::Resolver resolver);
// `root` again, where a walk through its components starts.
BeneathResult<Held> start_at(const HeldDirectory& root);
// From `current` into its subdirectory `name`, which is neither empty, "."
// nor ".."; a link there leaves.
BeneathStatus step_into(HeldDirectory& current, std::string_view name);
// Makes the directory `name` in `parent`.
BeneathStatus make_directory(const HeldDirectory& parent, std::string_view name);
// Removes the directory `name` in `parent` if it is empty.
void remove_directory(const HeldDirectory& parent, std::string_view name);
// Whether an error says that nothing stands at the name, or that something does.
bool is_missing(const BeneathError& error);
bool is_existing(const BeneathError& error);
// Whether the failure to make a missing parent says less than the error of
// opening that parent did, which is then the one reported.
bool tells_less_than_parent(const BeneathError& error);

// Removes the file `name` in `directory`.
void remove_file_in(const HeldDirectory& directory, std::string_view name);
// Renames `partial`, which `file` holds open, over `name` in `directory`,
// replacing a link or another hard link's name rather than what it names.
BeneathStatus replace_in(const HeldDirectory& directory, const std::string& partial, const std::string& name,
                         const File& file);

struct OutputDirectory::Handle {
  Held root;
};

struct DirectoryBeneath::State {
  Held directory;
};

struct PendingFile::State {
  Held directory;
  std::string name;     // the destination's
  std::string partial;  // the file's own until committed
  File file;
  bool committed = false;

  ~State() {
    if (!committed) remove_file_in(*directory, partial);
  }
};

}  // namespace plom::platform
