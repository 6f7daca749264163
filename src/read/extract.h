// Writes every stored file below an output directory.
#pragma once

#include <string>

#include "format/container.h"
#include "format/error.h"
#include "platform/worker_pool.h"
#include "read/block_cache.h"

namespace plom {

// Each entry in manifest order: refuse unsafe paths, read and verify the
// file, create its parent directories, write it. Stops at the first failure;
// what was written before stays.
Status extract_all(const MappedArchive& archive, const std::string& output_dir,
                   BlockCache& cache, const RunOptions& options = {});

// The output path of one entry: the directory, the platform's separator
// unless the directory already ends in one, then the stored path unchanged.
std::string join_output_path(const std::string& output_dir, std::string_view entry_path);

// Whether a stored path is rooted, drive-prefixed or climbs with "..".
bool is_unsafe_entry_path(std::string_view entry_path);

}  // namespace plom
