// Input collection: the regular files below `input_dir` in walk order, each
// with the "/"-separated UTF-8 path it is stored under; reading and hashing
// one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/error.h"
#include "platform/buffer.h"

namespace plom {

struct InputFile {
  std::string source_path;   // as the walk produced it; used only to open the file
  std::string archive_path;  // relative to input_dir, UTF-8, "/" separators
  uint64_t listed_size = 0;  // as the walk listed it
};

// Walk errors: "IO error for operation on {path}: {error}" over the system
// error; "strip prefix" over "prefix not found".
Result<std::vector<InputFile>> collect_input_files(const std::string& input_dir);

// Replaces `out` with the file's contents. Errors: "reading {archive_path}"
// over the system error.
Status read_input_file(const InputFile& file, ByteBuffer& out);

std::string file_digest_hex(std::span<const uint8_t> bytes);

// The relative path below `root` as an archive path: invalid UTF-8 sequences
// become U+FFFD, "\\" becomes "/". Fails with "strip prefix" when `path` does
// not start with `root` (compared by whole components).
Result<std::string> archive_path_below(const std::string& root, const std::string& path);

}  // namespace plom
