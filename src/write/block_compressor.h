// The block compressor, and the fixed policy it serves: which files share
// blocks, which codec a file's blocks ask for, and whether a block is stored
// compressed or raw.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "format/error.h"
#include "format/manifest.h"
#include "format/zstd_stream.h"
#include "platform/buffer.h"
#include "write/collect.h"
#include "write/policy.h"

namespace plom {

enum class FileClass { small, compressible, incompressible };

FileClass classify_file(std::string_view archive_path, uint64_t listed_size);
inline FileClass classify_file(const InputFile& file) { return classify_file(file.archive_path, file.listed_size); }

// zstd, except store for incompressible files.
Codec choose_codec(FileClass file_class);

// Compresses blocks at one level, BLOCK_ZSTD_LEVEL unless asked otherwise,
// each as one zstd frame that records no content size: the decoded length
// belongs in the block's entry.
class BlockCompressor {
 public:
  explicit BlockCompressor(int level = BLOCK_ZSTD_LEVEL);

  // Fills `payload` with what to store for `bytes` and returns the codec used:
  // store when asked for it or when the zstd frame is not strictly smaller.
  // A compressor failure carries its error name.
  Result<Codec> compress_block(std::span<const uint8_t> bytes, Codec requested_codec,
                               ByteBuffer& payload);

  // The same for a block of independent zstd frames, one from the start of
  // `bytes` and one from each of `frame_starts` (ascending) on, each
  // recording its decoded size in its header so that readers can find the
  // frame that holds a range; store when they are not strictly smaller
  // together.
  Result<Codec> compress_frames(std::span<const uint8_t> bytes, std::span<const uint64_t> frame_starts,
                                ByteBuffer& payload);

 private:
  int level_;
  ZstdStreamEncoder encoder_;
  std::unique_ptr<ZstdStreamEncoder> frame_encoder_;  // made on first use
  ByteBuffer frame_;
};

}  // namespace plom
