// Writes every stored file below an output directory.
#pragma once

#include <string>

#include "format/container.h"
#include "format/error.h"
#include "platform/worker_pool.h"
#include "read/block_cache.h"

namespace plom {

// What extraction restores of an archive that records its tree.
struct ExtractOptions {
  enum class Links {
    inside,  // a link whose target leads out of the output directory is refused
    any,     // every link as recorded
  };
  Links links = Links::inside;
  // Set-uid, set-gid and sticky bits restored with the others.
  bool special_bits = false;
};

// Each entry in manifest order: refuse unsafe paths, read and verify the
// file, create its parent directories, write it. Stops at the first failure;
// what was written before stays. An archive that records its tree is first
// checked whole (unsafe paths of every entry, names that collide with a
// link or a directory, link targets as `extract_options` allows), then its
// directories are created, its files written with their modes and times
// (hard links made as such), its symbolic links created, and last its
// directories' modes and times set, deepest first.
Status extract_all(const MappedArchive& archive, const std::string& output_dir,
                   BlockCache& cache, const RunOptions& options = {},
                   const ExtractOptions& extract_options = {});

// The output path of one entry: the directory, the platform's separator
// unless the directory already ends in one, then the stored path unchanged.
std::string join_output_path(const std::string& output_dir, std::string_view entry_path);

// Whether a stored path is rooted, drive-prefixed or climbs with "..".
bool is_unsafe_entry_path(std::string_view entry_path);

}  // namespace plom
