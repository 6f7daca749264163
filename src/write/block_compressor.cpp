/*
 * Decides how file data is compressed and produces the payload to store. Size and extension give a
 * file its class, the class gives the codec to ask for, and BlockCompressor has the last word:
 * whatever zstd does not make strictly smaller is stored raw. The returned codec, not the
 * requested one, therefore describes the payload. A compressor reuses its encoders and frame
 * buffer from call to call, so one object serves one call at a time.
 */
#include "write/block_compressor.h"

#include <array>

#include "format/manifest.h"
#include "write/policy.h"

namespace plom {
namespace {

// Extensions of data that is compressed already; all lower case, dot included.
constexpr std::array<std::string_view, 26> INCOMPRESSIBLE_EXTENSIONS = {
    ".gz",   ".xz",   ".7z",   ".br",                                                    //
    ".jpg",  ".png",  ".gif",  ".mp4",  ".mkv",  ".avi", ".mov", ".mp3", ".aac", ".ogg",  //
    ".zip",  ".bz2",  ".zst",  ".rar",                                                   //
    ".jpeg", ".webp", ".avif", ".webm", ".flac", ".opus", ".woff",                       //
    ".woff2",
};
// Counts the dot, as in ".woff2". It also sizes the buffer for the lowered copy, so it must grow
// with any longer entry in the table, which would otherwise never match.
constexpr size_t LONGEST_EXTENSION = 6;

// Looks from the last dot on: "a.tar.GZ" is compared as ".gz" and matches. A dot in a directory
// name does no harm, since "v1.gz/readme" yields ".gz/readme", which is too long.
bool has_incompressible_extension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = path.substr(dot);
  if (extension.size() > LONGEST_EXTENSION) return false;
  char lowered[LONGEST_EXTENSION];
  for (size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  std::string_view key(lowered, extension.size());
  for (std::string_view candidate : INCOMPRESSIBLE_EXTENSIONS) {
    if (candidate == key) return true;
  }
  return false;
}

}  // namespace

FileClass classify_file(std::string_view archive_path, uint64_t listed_size) {
  // Size is tested before the extension, so a small ".png" is classed as small and zstd is still
  // tried on it.
  if (listed_size <= SMALL_FILE_LIMIT) return FileClass::small;
  return has_incompressible_extension(archive_path) ? FileClass::incompressible : FileClass::compressible;
}

Codec choose_codec(FileClass file_class) {
  return file_class == FileClass::incompressible ? Codec::store : Codec::zstd;
}

// At any other level than the fixed policy's, each block's size is told to
// zstd before it is compressed, so that it sizes its tables for about a
// mebibyte: at level 19 they would otherwise take some 80 MiB, cleared for
// every block.
BlockCompressor::BlockCompressor(int level)
    : level_(level),
      encoder_(level, level == BLOCK_ZSTD_LEVEL ? ZstdStreamEncoder::ContentSize::omitted
                                                : ZstdStreamEncoder::ContentSize::pledged) {}

Result<Codec> BlockCompressor::compress_block(std::span<const uint8_t> bytes, Codec requested_codec,
                                             ByteBuffer& payload) {
  if (requested_codec != Codec::store) {
    auto smaller = encoder_.compress(bytes, true, payload);
    if (!smaller) return fail(ArchiveError::with_cause("zstd compression failed", smaller.error().message()));
    if (*smaller) return Codec::zstd;
  }
  // Reached when store was requested or zstd did not help; clearing first drops whatever the
  // attempt left in the payload.
  payload.clear();
  payload.append(bytes);
  return Codec::store;
}

Result<Codec> BlockCompressor::compress_frames(std::span<const uint8_t> bytes, std::span<const uint64_t> frame_starts,
                                               ByteBuffer& payload) {
  if (!frame_encoder_) {
    frame_encoder_ = std::make_unique<ZstdStreamEncoder>(level_, ZstdStreamEncoder::ContentSize::recorded);
  }
  payload.clear();
  // N starts make N + 1 frames: 100 bytes with starts {40, 70} give 0..40, 40..70 and 70..100. The
  // starts must ascend and stay within `bytes`, or `to - from` would wrap around.
  for (size_t frame = 0; frame <= frame_starts.size(); ++frame) {
    const uint64_t from = frame == 0 ? 0 : frame_starts[frame - 1];
    const uint64_t to = frame == frame_starts.size() ? bytes.size() : frame_starts[frame];
    auto made = frame_encoder_->compress(bytes.subspan(size_t(from), size_t(to - from)), false, frame_);
    if (!made) return fail(ArchiveError::with_cause("zstd compression failed", made.error().message()));
    payload.append(frame_.span());
  }
  // Only the total is compared, so a single frame may come out larger than its input. An equal
  // total is stored raw as well.
  if (payload.size() < bytes.size()) return Codec::zstd;
  payload.clear();
  payload.append(bytes);
  return Codec::store;
}

}  // namespace plom
