#include "write/block_compressor.h"

#include <zstd.h>

#include <array>
#include <new>

#include "format/manifest.h"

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
constexpr size_t LONGEST_EXTENSION = 6;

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
  if (listed_size <= SMALL_FILE_LIMIT) return FileClass::small;
  return has_incompressible_extension(archive_path) ? FileClass::incompressible : FileClass::compressible;
}

Codec choose_codec(FileClass file_class) {
  return file_class == FileClass::incompressible ? Codec::store : Codec::zstd;
}

BlockLayout block_layout(int level, bool dedup) {
  if (level < LARGE_BLOCK_LEVEL) return {};
  return {LARGE_BLOCK_SIZE, !dedup};
}

BlockCompressor::BlockCompressor(int level) : context_(ZSTD_createCCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
  size_t set = ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  PLOM_INVARIANT(!ZSTD_isError(set), "zstd rejected the block compression level");
  // At any other level than the fixed policy's, each block's size is told
  // to zstd before it is compressed, so that it sizes its tables for about a
  // mebibyte: at level 19 they would otherwise take some 80 MiB, cleared
  // for every block. The frame still records no content size.
  pledges_size_ = level != BLOCK_ZSTD_LEVEL;
  if (pledges_size_) {
    set = ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 0);
    PLOM_INVARIANT(!ZSTD_isError(set), "zstd rejected leaving out the content size");
  }
}

BlockCompressor::~BlockCompressor() { ZSTD_freeCCtx(context_); }

Result<Codec> BlockCompressor::compress_block(std::span<const uint8_t> bytes, Codec requested_codec,
                                             ByteBuffer& payload) {
  payload.clear();
  if (requested_codec == Codec::store) {
    payload.append(bytes);
    return Codec::store;
  }

  // Resetting the session keeps the level and nothing else, so each block is
  // compressed exactly as a fresh context would do it.
  ZSTD_CCtx_reset(context_, ZSTD_reset_session_only);
  if (pledges_size_) ZSTD_CCtx_setPledgedSrcSize(context_, bytes.size());
  // With room for the worst case the frame is written straight into the
  // payload. The input goes in as ZSTD_e_continue before the frame is ended:
  // ending it on the first call would record the content size in the frame
  // header, and the decoded length belongs in the block's entry instead.
  payload.reserve(ZSTD_compressBound(bytes.size()));
  ZSTD_outBuffer output{payload.data(), payload.capacity(), 0};
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  for (;;) {
    bool ending = input.pos == input.size;
    size_t pending =
        ZSTD_compressStream2(context_, &output, &input, ending ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(pending)) {
      return fail(ArchiveError::with_cause("zstd compression failed", ZSTD_getErrorName(pending)));
    }
    if (ending && pending == 0) break;
    PLOM_INVARIANT(output.pos < output.size, "zstd frame outgrew its bound");
  }

  if (output.pos < bytes.size()) {
    payload.resize(output.pos);
    return Codec::zstd;
  }
  payload.clear();
  payload.append(bytes);
  return Codec::store;
}

}  // namespace plom
