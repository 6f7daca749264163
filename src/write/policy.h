// The packer's fixed policy: how large files are cut, which files share
// blocks, and the zstd levels of blocks and manifest. Every archive records
// the block policy in its manifest, so readers need none of it.
#pragma once

#include <cstdint>

#include "format/manifest.h"
#include "platform/units.h"

namespace plom {

inline constexpr uint64_t CHUNK_SIZE = 1 * MiB;
inline constexpr uint64_t SMALL_FILE_LIMIT = 64 * KiB;
inline constexpr int BLOCK_ZSTD_LEVEL = 3;
inline constexpr int MANIFEST_ZSTD_LEVEL = 9;

// What the manifest records of a pack at block level `level`.
constexpr ManifestSettings manifest_settings(int level = BLOCK_ZSTD_LEVEL) {
  return {CHUNK_SIZE, SMALL_FILE_LIMIT, uint64_t(level)};
}

}  // namespace plom
