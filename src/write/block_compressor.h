// The block compressor, and the fixed policy it serves: which files share
// blocks, which codec a file's blocks ask for, and whether a block is stored
// compressed or raw.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/buffer.h"
#include "write/collect.h"

struct ZSTD_CCtx_s;

namespace plom {

enum class FileClass { small, compressible, incompressible };

FileClass classify_file(std::string_view archive_path, uint64_t listed_size);
inline FileClass classify_file(const InputFile& file) { return classify_file(file.archive_path, file.listed_size); }

// zstd, except store for incompressible files.
Codec choose_codec(FileClass file_class);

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
BlockLayout block_layout(int level, bool dedup);

// Compresses blocks at one level, BLOCK_ZSTD_LEVEL unless asked otherwise.
// Holds one compression context and resets it between blocks, which gives
// the same frames as a fresh context each time without allocating one per
// block.
class BlockCompressor {
 public:
  explicit BlockCompressor(int level = BLOCK_ZSTD_LEVEL);
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // Fills `payload` with what to store for `bytes` and returns the codec used:
  // store when asked for it or when the zstd frame is not strictly smaller.
  // A compressor failure carries its error name.
  Result<Codec> compress_block(std::span<const uint8_t> bytes, Codec requested_codec,
                               ByteBuffer& payload);

 private:
  ZSTD_CCtx_s* context_;
  bool pledges_size_ = false;
};

}  // namespace plom
