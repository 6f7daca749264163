// A file written beside its destination that takes the destination's place
// only once complete, so a failure, an interruption or a killed process
// leaves whatever was there before untouched.
//
// On Linux the file is created unnamed (O_TMPFILE) in the destination's
// directory and is given a name only when committed; where the file system
// refuses that, it is created as ".{name}.plom-partial-XXXXXX" and removed
// again on failure. A destination that exists and is no regular file (a
// device such as /dev/null, a pipe) cannot be replaced and is written in
// place, as before. A destination that is a symbolic link has the file it
// leads to replaced.
//
// On Windows the file is always the named stand-in, renamed over the
// destination through its open handle (POSIX-style, so readers of the old
// file read on), or moved by name (MoveFileExW) where the system lacks that;
// a killed process leaves it behind.
//
// The steps are here (platform/pending_output.cpp); the system calls in
// posix/ and windows/.
#pragma once

#include <string>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/path.h"

namespace plom::platform {

class PendingOutput {
 public:
  // Opens the file to write. It gets the mode of the file it replaces, or
  // the default mode of a new file (0666 less the umask).
  static OsResult<PendingOutput> create(const std::string& destination);

  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  PendingOutput(const PendingOutput&) = delete;
  // Removes the file if it was never committed.
  ~PendingOutput();

  // The file to write, handed over once. It must stay open until commit().
  File take_file();
  // The name of the stand-in file while it has one, else empty: a walk of
  // the destination's directory may meet it.
  std::string_view partial_name() const { return split_last_component(partial_path_).name; }
  // Puts the complete file, `written`, in the destination's place.
  OsStatus commit(const File& written);

 private:
  PendingOutput() = default;
  // The system's part: gives the stand-in the destination's name.
  OsStatus take_place(const File& written);
  static void remove_partial(const std::string& path);

  File file_;
  std::string destination_;   // what commit() replaces
  std::string partial_path_;  // the named stand-in, if any; removed unless committed
  bool in_place_ = false;     // writing the destination itself
  bool committed_ = false;
};

}  // namespace plom::platform
