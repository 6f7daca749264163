/*
 * Checks how input files are sorted into classes, which codec each class gets and how single
 * blocks are compressed. The classification tests feed a path and a listed size to classify_file
 * and pass the class on to choose_codec. The compression tests run one BlockCompressor and one
 * ByteBuffer over several blocks in a row, so that anything left from an earlier block shows in a
 * later payload. Direct calls to zstd serve as the reference, for decoding payloads and for
 * building the frames they must equal.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "format/manifest.h"
#include "test_support.h"
#include "write/block_compressor.h"

namespace plom {
namespace {

using test::as_bytes;

std::string as_string(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// With no default label, compilers that warn about unhandled enumerators point here when FileClass
// grows; the "?" is left for a value outside the enumerators.
const char* class_name(FileClass file_class) {
  switch (file_class) {
    case FileClass::small: return "small";
    case FileClass::compressible: return "compressible";
    case FileClass::incompressible: return "incompressible";
  }
  return "?";
}

// The size counts first: 65536 bytes are still small whatever the name, 65537 are not. Only then
// does the text from the last dot of the whole path matter, so "archive.tar.gz" is judged by
// ".gz", while "dir.zip/readme" gives ".zip/readme" and matches nothing.
TEST(PolicyTest, ClassifiesByListedSizeThenLastDotOfWholePath) {
  struct Case {
    std::string path;
    uint64_t listed_size;
    FileClass expected;
    Codec codec;
  };
  constexpr uint64_t LARGE_SIZE = 100000;
  const Case cases[] = {
      {"a.txt", 65536, FileClass::small, Codec::zstd},
      {"a.txt", 65537, FileClass::compressible, Codec::zstd},
      {"photo.jpg", 10000, FileClass::small, Codec::zstd},
      {"photo.jpg", LARGE_SIZE, FileClass::incompressible, Codec::store},
      {"Photo.JPG", LARGE_SIZE, FileClass::incompressible, Codec::store},
      {"movie.WebM", LARGE_SIZE, FileClass::incompressible, Codec::store},
      {"fonts/x.woff2", LARGE_SIZE, FileClass::incompressible, Codec::store},
      {"archive.tar.gz", LARGE_SIZE, FileClass::incompressible, Codec::store},
      {"archive.tgz", LARGE_SIZE, FileClass::compressible, Codec::zstd},
      {"data.json", LARGE_SIZE, FileClass::compressible, Codec::zstd},
      {"README", LARGE_SIZE, FileClass::compressible, Codec::zstd},
      {"dir.zip/readme", LARGE_SIZE, FileClass::compressible, Codec::zstd},
      {".png", LARGE_SIZE, FileClass::incompressible, Codec::store},
      {"trailing.", LARGE_SIZE, FileClass::compressible, Codec::zstd},
      {"x.woff22", LARGE_SIZE, FileClass::compressible, Codec::zstd},
      {"x.g", LARGE_SIZE, FileClass::compressible, Codec::zstd},
      // Only ASCII letters are lowered: a non-ASCII byte never matches.
      {"x.\xC3\x89gz", LARGE_SIZE, FileClass::compressible, Codec::zstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " of " + std::to_string(c.listed_size) + " bytes");
    FileClass got = classify_file(InputFile{"unused", c.path, c.listed_size});
    EXPECT_STREQ(class_name(got), class_name(c.expected));
    EXPECT_EQ(choose_codec(got), c.codec);
  }
}

// 65537 is the smallest size at which the extension matters; with one byte less each row would be
// small. The list is spelled out here, so an extension new to the policy has to be added to it as
// well.
TEST(PolicyTest, EveryListedExtensionIsIncompressible) {
  for (const char* extension :
       {".gz", ".xz", ".7z", ".br", ".jpg", ".png", ".gif", ".mp4", ".mkv", ".avi", ".mov", ".mp3", ".aac",
        ".ogg", ".zip", ".bz2", ".zst", ".rar", ".jpeg", ".webp", ".avif", ".webm", ".flac", ".opus", ".woff",
        ".woff2"}) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(classify_file(InputFile{"unused", std::string("f") + extension, 65537}),
              FileClass::incompressible);
  }
}

TEST(PolicyTest, CompressBlockKeepsTheSmallerForm) {
  struct Case {
    std::string name;
    std::string bytes;
    Codec requested;
    Codec expected_codec;
  };
  // Compression is only a request: random bytes and the empty block would grow by the frame's
  // overhead, so they come back as store.
  const Case cases[] = {
      {"random bytes", test::random_bytes(100000), Codec::zstd, Codec::store},
      {"zeros", std::string(100000, '\0'), Codec::zstd, Codec::zstd},
      {"empty", "", Codec::zstd, Codec::store},
      {"zeros asked to be stored", std::string(100000, '\0'), Codec::store, Codec::store},
  };
  // The fixed level, and others a caller may ask for (sized to each block).
  for (int level : {BLOCK_ZSTD_LEVEL, 1, 19}) {
    SCOPED_TRACE(level);
    BlockCompressor compressor(level);
    ByteBuffer payload;
    payload.append(as_bytes("left over from an earlier block"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto codec = compressor.compress_block(as_bytes(c.bytes), c.requested, payload);
      ASSERT_TRUE(codec) << codec.error().render();
      EXPECT_EQ(*codec, c.expected_codec);
      if (c.expected_codec == Codec::store) {
        EXPECT_EQ(as_string(payload), c.bytes);
        continue;
      }
      EXPECT_LT(payload.size(), c.bytes.size());
      // The decoded length lives in the block's entry, not in the frame.
      EXPECT_EQ(ZSTD_getFrameContentSize(payload.data(), payload.size()), ZSTD_CONTENTSIZE_UNKNOWN);
      // The spare byte lets a decode that runs one byte too long show up as a wrong length, and
      // the filler is not zero so that bytes left unwritten differ from the block of zeros.
      std::string decoded(c.bytes.size() + 1, '\x55');
      size_t decoded_size = ZSTD_decompress(decoded.data(), decoded.size(), payload.data(), payload.size());
      ASSERT_FALSE(ZSTD_isError(decoded_size)) << ZSTD_getErrorName(decoded_size);
      decoded.resize(decoded_size);
      EXPECT_EQ(decoded, c.bytes);
    }
  }
}

// What a context made for this one block alone produces.
std::string frame_from_fresh_context(const std::string& bytes) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, BLOCK_ZSTD_LEVEL);
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  ZSTD_outBuffer output{frame.data(), frame.size(), 0};
  // The input goes in with ZSTD_e_continue before the frame is ended. Were ZSTD_e_end the first
  // call, zstd would know the total size, write it into the frame and might choose other
  // parameters.
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  while (input.pos < input.size) ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
  while (ZSTD_compressStream2(context, &output, &input, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  frame.resize(output.pos);
  return frame;
}

TEST(PolicyTest, ReusedContextGivesTheFramesOfFreshOnes) {
  // Different sizes and contents, so that anything left from the first block
  // would show in the second.
  std::string text;
  while (text.size() < 1048576) text += "line " + std::to_string(text.size() % 977) + " of a log\n";
  // The later blocks repeat text of the first, so a context that still held its history could find
  // matches that a fresh one cannot, and the frames would differ.
  const std::string blocks[] = {text, std::string(70000, 'z') + text.substr(0, 5000), text.substr(1000, 300000)};
  BlockCompressor compressor;
  ByteBuffer payload;
  for (const std::string& block : blocks) {
    auto codec = compressor.compress_block(as_bytes(block), Codec::zstd, payload);
    ASSERT_TRUE(codec) << codec.error().render();
    EXPECT_EQ(*codec, Codec::zstd);
    EXPECT_EQ(as_string(payload), frame_from_fresh_context(block));
  }
}

}  // namespace
}  // namespace plom
