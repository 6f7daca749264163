// Input collection: the regular files below `input_dir` in walk order, each
// with the "/"-separated UTF-8 path it is stored under; opening, reading and
// hashing one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/buffer.h"
#include "platform/file.h"

namespace plom {

struct InputFile {
  std::string source_path;   // as the walk produced it; used only to open the file
  std::string archive_path;  // relative to input_dir, UTF-8, "/" separators
  uint64_t listed_size = 0;  // as the walk listed it
};

// A file is read up to the size it has when opened, so one that keeps
// growing still has an end. One whose size then reads 0 (as those of /proc
// and /sys do) is read to its end, but no further than UNSIZED_READ_LIMIT.
// A small file goes whole into a shared block; to keep blocks near their
// size it is never read further than SMALL_READ_LIMIT, whatever it has grown
// to since the walk.
inline constexpr uint64_t UNSIZED_READ_LIMIT = CHUNK_SIZE;
inline constexpr uint64_t SMALL_READ_LIMIT = CHUNK_SIZE;

// Walk errors: "IO error for operation on {path}: {error}" over the system
// error; "strip prefix" over "prefix not found". Two files that get the same
// archive path: "Two input files map to archive path {path}".
Result<std::vector<InputFile>> collect_input_files(const std::string& input_dir);

struct OpenedInput {
  platform::File file;
  uint64_t read_limit = 0;  // bytes to read at most, as above
  uint64_t permissions = PLAIN_PERMISSIONS;
};

// Opens the file to read at most `most` bytes of it (SMALL_READ_LIMIT for a
// small file). Errors: "reading {archive_path}" over the system error.
Result<OpenedInput> open_input_file(const InputFile& file, uint64_t most);

// Appends to `out` up to `count` bytes from `position`; fewer only where the
// file ends. Safe to call from several threads on one opened file.
Status read_input_range(const InputFile& file, const OpenedInput& opened, uint64_t position, size_t count,
                        ByteBuffer& out);

// Replaces `out` with a small file's contents, up to its read limit, and
// gives its permissions.
Result<uint64_t> read_small_input_file(const InputFile& file, ByteBuffer& out);

// The relative path below `root` as an archive path: invalid UTF-8 sequences
// become U+FFFD, "\\" becomes "/". Fails with "strip prefix" when `path` does
// not start with `root` (compared by whole components).
Result<std::string> archive_path_below(const std::string& root, const std::string& path);

}  // namespace plom
