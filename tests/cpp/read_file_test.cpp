/*
 * Builds small archives in temporary directories, damages chosen fields of them, and checks that a
 * read gives the exact content or the exact rendered error. A builder is filled first, then edited
 * through its files, chunks, blocks and payloads, then written and opened, so an edit leaves the
 * digest recorded earlier unchanged. The large table of cases goes through both the copying and
 * the in-place read. The later tests watch what a returned string cannot show: how often blocks
 * are decoded, who owns the bytes, and what lengths an allocator is asked for.
 */
#include "read/read_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/digest.h"
#include "platform/units.h"
#include "read_test_support.h"

namespace plom {
namespace {

using test::append_u32_le;
using test::ArchiveBuilder;
using test::as_bytes;
using test::read_in_place_or_error;
using test::read_or_error;
using test::TempDir;

constexpr uint64_t LARGEST = std::numeric_limits<uint64_t>::max();
// Smaller than the blocks of about 8 MiB in the decode limit test, so that test also covers blocks
// larger than the cache's whole budget.
constexpr size_t CACHE_BYTES = 1 * MiB;

std::string sha(std::string_view text) { return hex_encode(sha256(as_bytes(text))); }

// The result holds one file, one chunk and one block, each at index 0, which is what the cases
// rely on when they edit files[0], chunks[0] or blocks[0].
ArchiveBuilder one_file(std::string_view contents = "hello", Codec codec = Codec::store) {
  ArchiveBuilder builder;
  builder.add_file("a.txt", contents, codec);
  return builder;
}

// A file "a.txt" holding `contents` as one chunk of a block whose stored
// payload is `payload`, recorded with `raw_size`.
ArchiveBuilder zstd_payload(std::string payload, std::string_view contents, uint64_t raw_size) {
  ArchiveBuilder builder;
  builder.add_file("a.txt", contents, Codec::zstd);
  // Replaced after add_file, so the file's digest and the chunk's length still describe `contents`
  // while the decoder sees `payload`. The two can therefore disagree in whatever way a case needs.
  builder.payloads[0] = std::move(payload);
  builder.blocks[0].raw_size = raw_size;
  return builder;
}

// One row of the table. The archive is made by a function, so it is built when its case runs and a
// case can edit the builder step by step.
struct ReadCase {
  const char* name;
  std::function<ArchiveBuilder()> build;
  std::string path;
  std::string expected;  // the content, or "error: " and the rendered error
};

// Matches the form in which the read helpers return a failure, so content and errors can be
// compared as one string.
std::string error(const std::string& text) { return "error: " + text; }

// The cases that use the frames below capture them by value, because their build functions run
// after this function has returned.
std::vector<ReadCase> read_cases() {
  const std::string frame_a = test::zstd_compress("first frame ");
  const std::string frame_b = test::zstd_compress("second frame");
  const std::string hello_frame = test::zstd_compress("hello");
  const std::string thousand_x(1000, 'x');
  return {
      {"forward slash path found", [] { return one_file(); }, "a.txt", "hello"},
      {"backslash path not found",
       [] {
         // Lookup does not convert separators: the stored path has a forward slash, so the same
         // path with a backslash is a different name. The error repeats the path as it was asked
         // for.
         ArchiveBuilder b;
         b.add_file("docs/a.txt", "hello");
         return b;
       },
       "docs\\a.txt", error("File not found in archive: docs\\a.txt")},
      {"archive without files", [] { return ArchiveBuilder(); }, "a.txt",
       error("File not found in archive: a.txt")},
      {"chunk not found",
       [] {
         auto b = one_file();
         b.files[0].chunk_ids = {7};
         return b;
       },
       "a.txt", error("Chunk 7 not found")},
      {"block not found",
       [] {
         auto b = one_file();
         b.chunks[0].block_id = 9;
         return b;
       },
       "a.txt", error("Block 9 not found")},
      {"first broken chunk reported before a later missing one",
       [] {
         auto b = one_file();
         // Both chunks are bad, so the error shows which is looked at first. Chunks are checked in
         // file order, each together with its block: chunk 0 exists but its block starts at 2^40,
         // far past the end, and chunk 99 is not reached.
         b.files[0].chunk_ids = {0, 99};
         b.blocks[0].offset = uint64_t(1) << 40;
         return b;
       },
       "a.txt", error("Block 0 offset beyond file end")},
      {"missing chunk reported before a later broken block",
       [] {
         auto b = one_file();
         // The same two faults in the other order. The missing chunk now comes first and wins, so
         // chunks and blocks are not checked in two separate passes with blocks first.
         b.files[0].chunk_ids = {99, 0};
         b.blocks[0].offset = uint64_t(1) << 40;
         return b;
       },
       "a.txt", error("Chunk 99 not found")},
      {"offset whose sum with the prefix overflows",
       [] {
         auto b = one_file();
         // The block starts with a four-byte length prefix. Here offset + 4 is 2^64 + 2, which
         // wraps to 2 and would pass a plain comparison with the file size.
         b.blocks[0].offset = LARGEST - 1;
         return b;
       },
       "a.txt", error("Block 0 offset beyond file end")},
      {"offset whose prefix ends at the largest value",
       [] {
         auto b = one_file();
         // The last byte of the prefix would lie at the largest 64-bit value, so the end just
         // after it wraps to exactly 0.
         b.blocks[0].offset = LARGEST - 3;
         return b;
       },
       "a.txt", error("Block 0 offset beyond file end")},
      {"prefix in the last four bytes",  // the footer's zero bytes: an empty block
       [] {
         ArchiveBuilder b;
         b.add_block("unused");
         b.add_file_entry("a.txt", "", {b.add_chunk(0, 0, 0, 0)});
         // Moves block 0 onto the footer's last four bytes. They read as length 0, so the block is
         // empty, its payload ends at the file's end, and the slice 0..0 fits it.
         test::place_block_before_end(b, 0, 4);
         return b;
       },
       "a.txt", ""},
      {"prefix one byte past the end",
       [] {
         auto b = one_file();
         // Three bytes remain but the prefix needs four, so this is the nearest offset that must
         // fail.
         test::place_block_before_end(b, 0, 3);
         return b;
       },
       "a.txt", error("Block 0 offset beyond file end")},
      {"payload length from the prefix, not stored_size",
       [] {
         auto b = one_file();
         // The four letters read as a little-endian number give 0x4D4F4C50, about 1.3 billion
         // bytes, far more than the archive holds. The block's recorded stored size is still
         // right, so the error shows that the prefix decides.
         b.blocks[0].offset = 0;  // "PLOM" read as a length
         return b;
       },
       "a.txt", error("Block 0 payload extends beyond file end")},
      {"payload ending exactly at the end",
       [] {
         ArchiveBuilder b;
         const std::string tail = "abcdefghijklmnopqrstuvwxyz01";
         b.add_file("a.txt", tail);
         // The footer doubles as a stored block: after the magic come a prefix of 28 and then the
         // 28 bytes of the tail. Placed 32 bytes before the end, the block has its payload end
         // exactly with the file. The footer must be complete before the block is placed, since
         // the position counts back from the end.
         b.footer = std::string(FOOTER_MAGIC);
         append_u32_le(*b.footer, uint32_t(tail.size()));
         *b.footer += tail;
         test::place_block_before_end(b, 0, 4 + tail.size());
         return b;
       },
       "a.txt", "abcdefghijklmnopqrstuvwxyz01"},
      {"payload one byte past the end",
       [] {
         ArchiveBuilder b;
         const std::string tail = "abcdefghijklmnopqrstuvwxyz01";
         b.add_file("a.txt", tail);
         b.footer = std::string(FOOTER_MAGIC);
         // The prefix claims 29 bytes while 28 follow it, so the payload would end one byte past
         // the file.
         append_u32_le(*b.footer, uint32_t(tail.size() + 1));
         *b.footer += tail;
         test::place_block_before_end(b, 0, 4 + tail.size());
         return b;
       },
       "a.txt", error("Block 0 payload extends beyond file end")},
      {"zstd block", [] { return one_file("hello", Codec::zstd); }, "a.txt", "hello"},
      {"zstd garbage", [] { return zstd_payload("not zstd at all", "hello", 5); }, "a.txt",
       error("Failed to decompress block: Unknown frame descriptor")},
      {"zstd empty payload", [] { return zstd_payload("", "hello", 5); }, "a.txt",
       error("Failed to decompress block: incomplete frame")},
      {"zstd truncated frame",
       [=] { return zstd_payload(hello_frame.substr(0, hello_frame.size() - 2), "hello", 5); },
       "a.txt", error("Failed to decompress block: incomplete frame")},
      {"zstd frames joined",
       [=] { return zstd_payload(frame_a + frame_b, "first frame second frame", 24); }, "a.txt",
       "first frame second frame"},
      {"zstd frame then a cut one",
       [=] { return zstd_payload(frame_a + frame_b.substr(0, 6), "first frame ", 12); }, "a.txt",
       error("Failed to decompress block: incomplete frame")},
      {"store empty payload",
       [] {
         ArchiveBuilder b;
         b.add_block("");
         b.add_file_entry("a.txt", "", {b.add_chunk(0, 0, 0, 0)});
         return b;
       },
       "a.txt", ""},
      {"decoded larger than an understated recorded size",
       [=] { return zstd_payload(test::zstd_compress(thousand_x), "xxxxx", 10); }, "a.txt",
       "xxxxx"},
      {"decoded larger than the bound, however far the chunk reaches",
       [=] {
         // One byte over the bound. The recorded size of 10 does not hide this, and the chunk
         // length set below, which needs the whole block, does not raise the bound.
         const std::string over(TRUSTED_BLOCK_SIZE + 1, 'x');
         auto b = zstd_payload(test::zstd_compress(over), "xxxxx", 10);
         b.chunks[0].length = TRUSTED_BLOCK_SIZE + 1;
         return b;
       },
       "a.txt", error("Failed to decompress block: block decodes to more than 8388608 bytes")},
      // A chunk that is its whole block as recorded is decoded in place
      // first; a block that then does not come to that size reads as any other.
      {"whole block decoding to more than recorded",
       [=] { return zstd_payload(test::zstd_compress(thousand_x), "xxxxx", 5); }, "a.txt", "xxxxx"},
      {"whole block decoding to less than recorded",
       [=] {
         // The record and the chunk both say 6 but the frame yields 5 bytes. The slice is judged
         // by the decoded size, so the error names 5 and not the recorded 6.
         auto b = zstd_payload(hello_frame, "hello", 6);
         b.chunks[0].length = 6;
         return b;
       },
       "a.txt", error("Chunk 0 slice 0..6 exceeds block 0 size 5")},
      {"decoded larger than recorded but within the needed end",
       [=] {
         // The recorded size is 10 but the chunk needs 1000 bytes, and the frame really holds
         // them, so the read succeeds.
         auto b = zstd_payload(test::zstd_compress(thousand_x), thousand_x, 10);
         return b;
       },
       "a.txt", thousand_x},
      {"chunks in file order across blocks",
       [] {
         ArchiveBuilder b;
         // The file takes bytes 6..11 of block 0, all of block 1, then bytes 0..5 of block 0
         // again. Output follows the chunk list, not the order of blocks or offsets.
         b.add_block("hello world", Codec::zstd);
         b.add_block("XYZ");
         b.add_file_entry("a.txt", "worldXYZhello",
                          {b.add_chunk(0, 6, 5, 0), b.add_chunk(1, 0, 3, 0), b.add_chunk(0, 0, 5, 0)});
         return b;
       },
       "a.txt", "worldXYZhello"},
      {"slice ending at the block end",
       [] {
         ArchiveBuilder b;
         b.add_block("hello");
         // Slice 2..5 ends at the block's end, and the empty slice 5..5 starts there. Both are
         // allowed, because an offset equal to the block size is valid when the length is zero.
         b.add_file_entry("a.txt", "llo", {b.add_chunk(0, 2, 3, 0), b.add_chunk(0, 5, 0, 0)});
         return b;
       },
       "a.txt", "llo"},
      {"slice one past the block end",
       [] {
         auto b = one_file();
         b.chunks[0].length = 6;
         return b;
       },
       "a.txt", error("Chunk 0 slice 0..6 exceeds block 0 size 5")},
      {"slice whose end overflows",  // shown saturated at the largest value
       [] {
         auto b = one_file();
         // 10 plus the largest value wraps to 9, so an end computed without care would lie before
         // the start.
         b.chunks[0].offset = 10;
         b.chunks[0].length = LARGEST;
         return b;
       },
       "a.txt", error("Chunk 0 slice 10..18446744073709551615 exceeds block 0 size 5")},
      {"flipped byte in a stored payload",
       [] {
         auto b = one_file();
         // Turns the 'e' of "hello" (0x65) into 'd' (0x64). A stored block has nothing to decode,
         // so the file's digest is what catches the change.
         b.payloads[0][1] ^= 1;
         return b;
       },
       "a.txt", error("Hash mismatch for a.txt: expected " + sha("hello") + ", got " + sha("hdllo"))},
      {"no chunks, digest of nothing",
       [] {
         ArchiveBuilder b;
         b.add_file("e", "");
         return b;
       },
       "e", ""},
      {"no chunks, other digest",
       [] {
         ArchiveBuilder b;
         // With no chunks there is still a digest check: the hash of zero bytes is compared with
         // the recorded one.
         b.add_file("e", "").sha256 = Sha256Digest{};
         return b;
       },
       "e",
       error("Hash mismatch for e: expected " + std::string(64, '0') +
             ", got e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
      {"recorded size is not checked",
       [] {
         auto b = one_file();
         // The length of the content comes from the chunks. A buffer sized from this field would
         // ask for 2^64 - 1 bytes.
         b.files[0].size = LARGEST;
         return b;
       },
       "a.txt", "hello"},
      {"duplicate paths give the later file",
       [] {
         ArchiveBuilder b;
         b.add_file("a.txt", "earlier");
         b.add_file("a.txt", "later");
         return b;
       },
       "a.txt", "later"},
      {"empty path",
       [] {
         ArchiveBuilder b;
         b.add_file("", "single");
         return b;
       },
       "", "single"},
  };
}

TEST(ReadFile, ContentOrExactErrorForEachArchive) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MappedArchive archive = test::open_built(c.build(), dir);
    BlockCache cache(CACHE_BYTES);
    EXPECT_EQ(read_or_error(archive, c.path, cache), c.expected);
    // A second cache keeps blocks decoded by the first read from serving the in-place read, which
    // must reach the same result from nothing.
    BlockCache fresh(CACHE_BYTES);
    EXPECT_EQ(read_in_place_or_error(archive, c.path, fresh), c.expected);
  }
}

// Whether a block decodes too large depends on the block alone: not on its
// recorded size, on the file being read, or on which file first put the
// block in a cache.
TEST(ReadFile, DecodeLimitHoldsForCachedBlocks) {
  TempDir dir;
  const std::string too_large =
      "error: Failed to decompress block: block decodes to more than 8388608 bytes";
  // The two sides of the bound: 8388608 bytes must decode and one byte more must fail.
  for (const uint64_t size : {TRUSTED_BLOCK_SIZE, TRUSTED_BLOCK_SIZE + 1}) {
    const std::string raw(size, 'x');
    for (const uint64_t recorded : {size, uint64_t(10)}) {
      ArchiveBuilder builder;
      builder.add_file("whole", raw, Codec::zstd);
      // Shares block 0 with "whole" but needs just its first five bytes. It must still fail when
      // the block is too large, although those five bytes could be had.
      builder.add_file_entry("part", "xxxxx", {builder.add_chunk(0, 0, 5, 1)});
      builder.blocks[0].raw_size = recorded;
      // The name depends on the recorded size alone, so "a10.plom" is written again for the second
      // block size. The earlier archive has gone out of scope by then.
      MappedArchive archive = test::open_built(builder, dir, "a" + std::to_string(recorded) + ".plom");
      for (const bool part_first : {true, false}) {
        SCOPED_TRACE(std::to_string(size) + " bytes recorded as " + std::to_string(recorded) +
                     (part_first ? ", part first" : ", whole first"));
        // A new cache for each order, so the first path read is the one that brings the block in.
        // Each path is then read in both ways through that same cache.
        BlockCache cache(CACHE_BYTES);
        const bool fits = size <= TRUSTED_BLOCK_SIZE;
        for (const char* path : part_first ? std::vector{"part", "whole"} : std::vector{"whole", "part"}) {
          const std::string& content = std::string(path) == "part" ? std::string("xxxxx") : raw;
          for (const std::string& got :
               {read_or_error(archive, path, cache), read_in_place_or_error(archive, path, cache)}) {
            // A plain truth check with a cut-off message, because an equality check would print
            // strings of 8 MiB on failure.
            EXPECT_TRUE(got == (fits ? content : too_large)) << path << ": " << got.substr(0, 80);
          }
        }
      }
    }
  }
}

// A file that goes back and forth between two blocks decodes each once,
// even with a cache that keeps nothing between reads.
TEST(ReadFile, DecodesEachBlockOncePerFile) {
  TempDir dir;
  ArchiveBuilder builder;
  const uint64_t first = builder.add_block("aaaa", Codec::zstd);
  const uint64_t second = builder.add_block("bbbb", Codec::zstd);
  std::vector<uint64_t> chunk_ids;
  std::string content;
  for (int i = 0; i < 50; ++i) {
    // Even steps take bytes 0 and 2 of the first block, odd steps bytes 1 and 3 of the second,
    // which gives "abab..." over 50 chunks.
    chunk_ids.push_back(builder.add_chunk(i % 2 ? second : first, uint64_t(i % 4), 1, 0));
    content += i % 2 ? 'b' : 'a';
  }
  builder.add_file_entry("zigzag", content, chunk_ids);
  MappedArchive archive = test::open_built(builder, dir);

  BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
  EXPECT_EQ(read_or_error(archive, "zigzag", cache), content);
  // Fetching the block anew for each chunk while holding just the last one would decode 50 times
  // here.
  EXPECT_EQ(cache.decodes(), 2u);
}

// Empty files whose chunks lie in one shared block (as pack stores them)
// need only its size: one decode, kept by the cache, serves them all.
TEST(ReadFile, EmptyFilesInOneBlockDecodeItOnce) {
  TempDir dir;
  ArchiveBuilder builder;
  const uint64_t shared = builder.add_block("some bytes", Codec::zstd);
  for (int i = 0; i < 5; ++i) {
    // Zero-length slices at offsets 0 to 4 of a ten-byte block. Checking that an offset lies
    // inside the block takes the decoded size, so even an empty file causes a decode.
    builder.add_file_entry("empty" + std::to_string(i), "", {builder.add_chunk(shared, uint64_t(i), 0, 0)});
  }
  MappedArchive archive = test::open_built(builder, dir);

  BlockCache cache(1 * MiB);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_or_error(archive, "empty" + std::to_string(i), cache), "");
  EXPECT_EQ(cache.decodes(), 1u);
}

// A file read in place stays in its block when others share that block,
// and only then: a file that is its block's every byte is decoded straight
// into a buffer of its own.
TEST(ReadFile, InPlaceKeepsASharedBlockRatherThanCopying) {
  TempDir dir;
  ArchiveBuilder builder;
  builder.add_shared_block({{"a", "first"}, {"b", "second"}, {"damaged", "third"}});
  // Gives "damaged" a digest that its bytes in the shared block do not match, so its read fails
  // after the block has been decoded.
  builder.files[2].sha256 = sha256(as_bytes("other"));
  builder.add_file("alone", "its own block", Codec::zstd);
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache cache(CACHE_BYTES);

  FileContent content;
  BlocksRead blocks_read;
  ASSERT_TRUE(test::read_path(archive, "b", cache, content, {}, &blocks_read).ok());
  EXPECT_EQ(test::as_text(content.bytes), "second");
  ASSERT_TRUE(content.block);
  // "b" follows the five bytes of "first" in the block. Equal pointers prove that the content is a
  // view into the block and not a copy. The assertion before this keeps a null block from being
  // dereferenced.
  EXPECT_EQ(content.bytes.data(), content.block->bytes.data() + 5);

  // Moves the content from the shared block to its own buffer: the hold on the block is dropped,
  // and `bytes` must now point into `buffer`.
  content.copy_into_buffer();
  EXPECT_FALSE(content.block);
  EXPECT_EQ(test::as_text(content.bytes), "second");
  EXPECT_EQ(content.bytes.data(), content.buffer.data());

  ASSERT_TRUE(test::read_path(archive, "alone", cache, content, {}, &blocks_read).ok());
  EXPECT_EQ(test::as_text(content.bytes), "its own block");
  EXPECT_FALSE(content.block);

  // `content` still holds the file read before. A failed read must leave it empty, with neither
  // the old bytes nor the ones that failed the digest check.
  EXPECT_FALSE(test::read_path(archive, "damaged", cache, content, {}, &blocks_read).ok());
  EXPECT_FALSE(content.block);
  EXPECT_TRUE(content.bytes.empty());
}

// Supplies allocators that note each requested length in `asked`, so a test can check both how
// much memory was wanted and whether it was asked for at all. The allocators refer to the fixture
// and must not outlive it.
class ReadFileAllocator : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<uint64_t> asked;
  std::string memory;

  ContentAllocator handing_out_memory() {
    return [this](uint64_t length) {
      asked.push_back(length);
      // Each request reuses this one string, so the pointer from an earlier request is no longer
      // valid after a new one.
      memory.assign(length, '\0');
      return reinterpret_cast<uint8_t*>(memory.data());
    };
  }
  ContentAllocator refusing() {
    return [this](uint64_t length) -> uint8_t* {
      asked.push_back(length);
      return nullptr;
    };
  }
};

TEST_F(ReadFileAllocator, AssemblesOnceInTheGivenMemory) {
  ArchiveBuilder builder;
  builder.add_block("hello world", Codec::zstd);
  builder.add_file_entry("a.txt", "worldhello", {builder.add_chunk(0, 6, 5, 0), builder.add_chunk(0, 0, 5, 0)});
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache cache(CACHE_BYTES);

  ASSERT_TRUE(test::read_path(archive, "a.txt", cache, handing_out_memory()).ok());
  // One request for the total of both chunks, 5 + 5, rather than one for each chunk.
  EXPECT_EQ(asked, std::vector<uint64_t>{10});
  EXPECT_EQ(memory, "worldhello");
}

// A plan that cannot be read whole asks for nothing, however large its
// chunks say the file is.
TEST_F(ReadFileAllocator, NotAskedForADamagedPlan) {
  // Each change is applied to the same base archive: a stored block of 4,000,000 bytes and a file
  // taking its first five.
  struct Damage {
    const char* name;
    std::function<void(ArchiveBuilder&)> apply;
    std::string expected;
  };
  const std::vector<Damage> damages = {
      {"a missing chunk", [](ArchiveBuilder& b) { b.files[0].chunk_ids = {0, 5}; },
       "Chunk 5 not found"},
      {"4 GB of chunks, then a block past the end",
       [](ArchiveBuilder& b) {
         b.add_block("y");
         // 1000 chunks of 4,000,000 bytes each are valid slices of block 0 and add up to 4 GB. The
         // fault comes in the very last chunk, so the whole plan must be checked before memory is
         // requested.
         b.files[0].chunk_ids = std::vector<uint64_t>(1000, b.add_chunk(0, 0, 4000000, 0));
         b.files[0].chunk_ids.push_back(b.add_chunk(1, 0, 1, 0));
         b.blocks[1].offset = uint64_t(1) << 40;
       },
       "Block 1 offset beyond file end"},
      {"a block whose payload runs past the end",
       [](ArchiveBuilder& b) {
         b.add_block("y");
         b.files[0].chunk_ids.push_back(b.add_chunk(1, 0, 1, 0));
         b.blocks[1].offset = 0;  // "PLOM" read as a length
       },
       "Block 1 payload extends beyond file end"},
      {"3 GB of a stored block of 4 MB",
       [](ArchiveBuilder& b) { b.chunks[0].length = 3 * GiB; },
       "Chunk 0 slice 0..3221225472 exceeds block 0 size 4000000"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    ArchiveBuilder builder;
    // Stored, so its size is known from the prefix without decoding. That lets a slice of 3 GiB be
    // refused before the allocator is called.
    builder.add_block(std::string(4000000, 'x'));
    builder.add_file_entry("a.txt", "hello", {builder.add_chunk(0, 0, 5, 0)});
    damage.apply(builder);
    MappedArchive archive = test::open_built(builder, dir, std::string(damage.name) + ".plom");
    BlockCache cache(CACHE_BYTES);
    // The fixture lives through the whole loop, so a request noted in one case would otherwise
    // count against the next.
    asked.clear();
    Status read = test::read_path(archive, "a.txt", cache, handing_out_memory());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().render(), damage.expected);
    EXPECT_TRUE(asked.empty());
  }
}

TEST_F(ReadFileAllocator, RefusedMemoryThrowsUnlessAnArchiveErrorComesFirst) {
  auto damaged = one_file();
  damaged.blocks[0].offset = uint64_t(1) << 40;
  MappedArchive damaged_archive = test::open_built(damaged, dir, "damaged.plom");
  MappedArchive intact_archive = test::open_built(one_file(), dir, "intact.plom");
  BlockCache cache(CACHE_BYTES);

  Status read = test::read_path(damaged_archive, "a.txt", cache, refusing());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().render(), "Block 0 offset beyond file end");
  // A null pointer for a nonzero length counts as being out of memory and is thrown, while faults
  // in the archive come back as a Status.
  EXPECT_THROW((void)test::read_path(intact_archive, "a.txt", cache, refusing()), std::bad_alloc);
  // A block out of place is known before memory is asked for.
  EXPECT_EQ(asked, (std::vector<uint64_t>{5}));
}

// The allocator is still called, with length 0, but its null answer is accepted because there is
// nothing to write.
TEST_F(ReadFileAllocator, EmptyFileNeedsNoPointer) {
  ArchiveBuilder builder;
  builder.add_file("e", "");
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache cache(CACHE_BYTES);

  EXPECT_TRUE(test::read_path(archive, "e", cache, refusing()).ok());
  EXPECT_EQ(asked, std::vector<uint64_t>{0});
}

// A file cut short under an open archive: its pages are gone from the
// mapping, and touching them must give an error, not a signal.
TEST(ReadFile, ArchiveTruncatedWhileOpenIsAnError) {
  // The two codecs reach the mapped payload in different ways, by copying and by decompressing,
  // and both must turn the lost pages into the same error.
  for (const Codec codec : {Codec::store, Codec::zstd}) {
    SCOPED_TRACE(int(codec));
    TempDir dir;
    const std::string path = dir / "a.plom";
    ArchiveBuilder builder;
    // Random bytes do not compress, so the payload spans many pages under either codec. The page
    // with the 100 bytes that remain stays readable, and a payload small enough to fit in it would
    // not hit a lost page.
    builder.add_file("big", test::random_bytes(256 * KiB), codec);
    MappedArchive archive = test::open_archive(builder.write(path));
    // The archive is opened before this, so the mapping already has the full length. Windows does
    // not let a file with a live mapping be cut short, and there the test is skipped.
    if (!test::shrink_file(path, 100)) GTEST_SKIP() << "the system refuses to shrink a mapped file";
    BlockCache cache(CACHE_BYTES);
    EXPECT_EQ(read_or_error(archive, "big", cache),
              "error: Block 0 could not be read: archive changed on disk while it was read");
  }
}

}  // namespace
}  // namespace plom
