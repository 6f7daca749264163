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

// With random access, a shared block is a run of independent zstd frames,
// each of whole files, the next one starting once a frame holds
// RANDOM_ACCESS_FRAME_SIZE, and each recording its decoded size in its
// header: a reader walks the frames' headers and decodes only the frame
// that holds the file it wants, while readers that decode whole blocks join
// the frames as they join any others. Measured on the interpreter's library
// directory (54,000 small files, level 3; shuffled Archive.get of single
// files, zipfile's read 35,000/s, the default archive's 2,600/s), frames of
// 8, 16, 32 and 64 KiB read 63,000, 55,000, 41,000 and 28,000 files/s, for
// archives 8.8, 8.1, 7.0 and 5.8% larger than the default: 16 KiB keeps a
// margin over zipfile at little more size than 32. Smaller shared blocks
// would save the same decoding only with a block entry, a length prefix
// and a CRC-32 per few files; frames keep blocks and their checks as they
// are, and readers that know nothing of frames read the archive as ever.
inline constexpr uint64_t RANDOM_ACCESS_FRAME_SIZE = 16 * KiB;

struct BlockLayout {
  uint64_t close_at = CHUNK_SIZE;  // a block closes once it holds this much
  bool chunks_share_blocks = false;
  // A shared block's next file starts a new frame once the current frame
  // holds this much; 0: a block is one frame.
  uint64_t frame_at = 0;
};

constexpr BlockLayout block_layout(int level, bool dedup, bool random_access = false) {
  const uint64_t frame_at = random_access ? RANDOM_ACCESS_FRAME_SIZE : 0;
  if (level < LARGE_BLOCK_LEVEL) return {CHUNK_SIZE, false, frame_at};
  return {LARGE_BLOCK_SIZE, !dedup, frame_at};
}

// What the manifest records of a pack at block level `level`.
constexpr ManifestSettings manifest_settings(int level = BLOCK_ZSTD_LEVEL) {
  return {CHUNK_SIZE, SMALL_FILE_LIMIT, uint64_t(level)};
}

}  // namespace plom
