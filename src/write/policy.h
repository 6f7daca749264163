// The packer's policy: how large files are cut, which files share blocks,
// how large blocks grow at each level, and the zstd levels of blocks and
// manifest. Every archive records the block policy in its manifest, so
// readers need none of it.
#pragma once

#include <cstdint>

#include "format/manifest.h"
#include "platform/units.h"

namespace plom {

inline constexpr uint64_t CHUNK_SIZE = 1 * MiB;
inline constexpr uint64_t SMALL_FILE_LIMIT = 64 * KiB;
inline constexpr int BLOCK_ZSTD_LEVEL = 3;
inline constexpr int MANIFEST_ZSTD_LEVEL = 9;

// How blocks are cut. Below LARGE_BLOCK_LEVEL a shared block of small files
// closes at CHUNK_SIZE and every chunk of a large file is a block of its
// own. From that level on zstd's window spans 4 MiB, and blocks grow to
// match: shared blocks close at LARGE_BLOCK_SIZE, and so do blocks of
// consecutive zstd chunks of large files, one file's after another's (with
// deduplication each chunk keeps a block of its own, so that a copy costs a
// reader no more than it gives). A block then decodes to less than
// LARGE_BLOCK_SIZE plus one more file or chunk: within what readers trust.
inline constexpr int LARGE_BLOCK_LEVEL = 9;
inline constexpr uint64_t LARGE_BLOCK_SIZE = 4 * CHUNK_SIZE;

struct BlockLayout {
  uint64_t close_at = CHUNK_SIZE;  // a block closes once it holds this much
  bool chunks_share_blocks = false;
};

constexpr BlockLayout block_layout(int level, bool dedup) {
  if (level < LARGE_BLOCK_LEVEL) return {};
  return {LARGE_BLOCK_SIZE, !dedup};
}

// What the manifest records of a pack at block level `level`.
constexpr ManifestSettings manifest_settings(int level = BLOCK_ZSTD_LEVEL) {
  return {CHUNK_SIZE, SMALL_FILE_LIMIT, uint64_t(level)};
}

}  // namespace plom
