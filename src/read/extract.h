// Writes every stored file below an output directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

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
  // Only the entries these name (read/member_selection.h), or all.
  std::optional<std::vector<std::string>> members;
};

// Each entry in manifest order: refuse unsafe paths, read and verify the
// file, create its parent directories, write it. Stops at the first failure;
// what was written before stays. An archive that records its tree is first
// checked whole (unsafe paths of every entry, names that collide with a
// link or a directory, link targets as `extract_options` allows), then its
// directories are created, its files written with their modes and times
// (hard links made as such), its symbolic links created, and last its
// directories' modes and times set, deepest first. With members, the same
// for the entries they select, in the same order, once each member is found
// to name something ("Entry not found in archive: {member}" for the first
// that does not, before anything is written); a hard link whose first name
// is left out is written as a file of its own.
Status extract_all(const MappedArchive& archive, const std::string& output_dir,
                   BlockCache& cache, const RunOptions& options = {},
                   const ExtractOptions& extract_options = {});

// The output path of one entry: the directory, the platform's separator
// unless the directory already ends in one, then the stored path unchanged.
std::string join_output_path(const std::string& output_dir, std::string_view entry_path);

// Whether a stored path is rooted, drive-prefixed or climbs with "..".
bool is_unsafe_entry_path(std::string_view entry_path);

}  // namespace plom
