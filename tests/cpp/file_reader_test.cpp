// The streaming reader against read_file: the same content or the same first
// error, however the stream is cut into reads, on one thread or several; any
// range read at its offset; the digest checked over a read from the start
// to the end.
#include "read/file_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "platform/units.h"
#include "read_test_support.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::TempDir;

constexpr size_t PIECE = 64 * KiB;
constexpr size_t CACHE_BYTES = 4 * MiB;

// A file of blocks alternating between the codecs, a chunk each, as pack
// cuts large files, then a stored block longer than a run of read-ahead.
ArchiveBuilder large_file() {
  ArchiveBuilder b;
  std::vector<uint64_t> chunk_ids;
  const std::string content = test::random_bytes(20 * PIECE + 123) + std::string(3 * MiB, 'z');
  for (size_t at = 0; at < 20 * PIECE + 123; at += PIECE) {
    // The min cuts the last piece, number 20, to 123 bytes; a full PIECE there would take in the
    // start of the z tail, which gets a block of its own below.
    const std::string piece = content.substr(at, std::min(PIECE, 20 * PIECE + 123 - at));
    // Even blocks are zstd and odd ones stored. The cases that change a block by its number rely
    // on this: 4, 6 and 8 must be compressed, 7 stored.
    const uint64_t block = b.add_block(piece, chunk_ids.size() % 2 ? Codec::store : Codec::zstd);
    chunk_ids.push_back(b.add_chunk(block, 0, piece.size(), 0));
  }
  const uint64_t tail = b.add_block(std::string(3 * MiB, 'z'));
  chunk_ids.push_back(b.add_chunk(tail, 0, 3 * MiB, 0));
  b.add_file_entry("f", content, chunk_ids);
  return b;
}

struct StreamCase {
  const char* name;
  std::function<ArchiveBuilder()> build;
};

std::vector<StreamCase> stream_cases() {
  return {
      {"large file", large_file},
      {"small file in a shared block",
       [] {
         ArchiveBuilder b;
         b.add_shared_block({{"e", "first"}, {"f", "second"}, {"g", "third"}});
         return b;
       }},
      {"chunks out of order across blocks",
       [] {
         ArchiveBuilder b;
         b.add_block("hello world", Codec::zstd);
         b.add_block("XYZ");
         // The file takes bytes 6 to 10 of block 0, all of block 1, then bytes 0 to 4 of block 0:
         // world, XYZ, hello. Block 0 is needed again after another block has been read.
         b.add_file_entry("f", "worldXYZhello",
                          {b.add_chunk(0, 6, 5, 0), b.add_chunk(1, 0, 3, 0), b.add_chunk(0, 0, 5, 0)});
         return b;
       }},
      {"missing chunk after good ones",
       [] {
         ArchiveBuilder b = large_file();
         std::vector<uint64_t> ids(b.files[0].chunk_ids.begin(), b.files[0].chunk_ids.end());
         // The chunks of large_file run from 0 to 21, so 999 names none; put at index 5, it lets
         // five good chunks through first.
         ids.insert(ids.begin() + 5, 999);
         b.files[0].chunk_ids = ids;
         return b;
       }},
      {"damaged zstd block in the middle",
       [] {
         ArchiveBuilder b = large_file();
         b.payloads[6] = "not zstd";
         return b;
       }},
      {"flipped byte", [] {
         ArchiveBuilder b = large_file();
         // Block 7 is stored, so the changed byte is read back without complaint and only the
         // digest of the whole file can tell.
         b.payloads[7][100] ^= 1;
         return b;
       }},
      {"slice past a zstd block's end",
       [] {
         ArchiveBuilder b = large_file();
         b.chunks[4].length += 1;
         return b;
       }},
      {"chunk past what a zstd block may decode to",
       [] {
         ArchiveBuilder b = large_file();
         b.chunks[8].length = TRUSTED_BLOCK_SIZE + 1;
         return b;
       }},
      {"empty file, zero-length chunks at the end",
       [] {
         ArchiveBuilder b;
         b.add_block("abc");
         b.add_file_entry("f", "", {b.add_chunk(0, 3, 0, 0), b.add_chunk(0, 1, 0, 0)});
         return b;
       }},
      {"zero-length chunk past its block at the end",
       [] {
         ArchiveBuilder b;
         b.add_block("abc", Codec::zstd);
         // Offset 4 is past the end of a three-byte block even with nothing to take. No outcome is
         // named here, only that the stream must agree with read_file.
         b.add_file_entry("f", "abc", {b.add_chunk(0, 0, 3, 0), b.add_chunk(0, 4, 0, 0)});
         return b;
       }},
      {"file of no chunks", [] {
         ArchiveBuilder b;
         b.add_file("f", "");
         return b;
       }},
  };
}

// The whole stream in reads of `piece` bytes, or the first error; copied
// out, or taken where it was decoded.
std::string stream(FileReader& reader, size_t piece, bool in_place = false) {
  std::string out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    if (in_place) {
      auto got = reader.read_in_place(piece);
      if (!got) return "error: " + got.error().render();
      if (got->empty()) return out;
      // A call may give fewer bytes than asked for, so only the upper bound is checked. EXPECT,
      // since ASSERT cannot be used in a function that returns a value.
      EXPECT_LE(got->size(), piece);
      out.append(reinterpret_cast<const char*>(got->data()), got->size());
      continue;
    }
    auto got = reader.read(buffer);
    // An error replaces whatever was read before it, so the result is either all the content or
    // the error alone, the same form as read_or_error gives.
    if (!got) return "error: " + got.error().render();
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(FileReader, StreamGivesWhatReadFileGives) {
  for (const StreamCase& c : stream_cases()) {
    TempDir dir;
    MappedArchive archive = test::open_built(c.build(), dir);
    BlockCache whole_cache(CACHE_BYTES);
    const std::string expected = test::read_or_error(archive, "f", whole_cache);
    for (const unsigned threads : {1u, 3u}) {
      // Seven does not divide PIECE (65,536 = 9,362 * 7 + 2), so reads straddle the chunk borders;
      // PIECE falls on them; 4 MiB asks for all the small pieces and most of the tail at once.
      for (const size_t piece : {size_t(7), PIECE, size_t(4 * MiB)}) {
        for (const bool in_place : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, reads of " +
                       std::to_string(piece) + (in_place ? " in place" : ""));
          // A new cache for each combination, so no reader finds blocks that another one decoded.
          BlockCache cache(CACHE_BYTES);
          auto reader = FileReader::open(archive, "f", cache, {threads, nullptr});
          ASSERT_TRUE(reader.ok());
          const std::string got = stream(**reader, piece, in_place);
          // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both strings on a failure, and
          // they can be over 4 MB each.
          EXPECT_TRUE(got == expected) << got.substr(0, 120) << " / " << expected.substr(0, 120);
          // The error stays until a seek.
          if (expected.rfind("error: ", 0) == 0) {
            EXPECT_TRUE(stream(**reader, piece, in_place) == expected);
          }
        }
      }
    }
  }
}

TEST(FileReader, NotFound) {
  TempDir dir;
  MappedArchive archive = test::open_built(large_file(), dir);
  BlockCache cache(CACHE_BYTES);
  auto reader = FileReader::open(archive, "g", cache);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().render(), "File not found in archive: g");
}

TEST(FileReader, PositionedReadsGiveTheirRange) {
  TempDir dir;
  ArchiveBuilder builder = large_file();
  MappedArchive archive = test::open_built(builder, dir, "intact.plom");
  BlockCache whole_cache(CACHE_BYTES);
  const std::string content = test::read_or_error(archive, "f", whole_cache);
  std::mt19937_64 random(7);
  for (const unsigned threads : {1u, 3u}) {
    BlockCache cache(CACHE_BYTES);
    auto reader = FileReader::open(archive, "f", cache, {threads, nullptr});
    ASSERT_TRUE(reader.ok());
    for (int sample = 0; sample < 100; ++sample) {
      // Offsets reach up to nine bytes past the end, where a read must succeed with 0 bytes.
      const uint64_t offset = random() % (content.size() + 10);
      const size_t length = size_t(random() % (sample % 2 ? 4096 : 3 * PIECE));
      std::string out(length, '\0');
      auto got = (*reader)->read_at(offset, {reinterpret_cast<uint8_t*>(out.data()), length});
      ASSERT_TRUE(got.ok()) << got.error().render();
      const std::string expected = offset < content.size() ? content.substr(offset, length) : "";
      ASSERT_EQ(*got, expected.size());
      EXPECT_TRUE(out.substr(0, *got) == expected) << offset << "+" << length;
    }
    EXPECT_EQ((*reader)->position(), 0u);
  }

  // A damaged block fails the ranges that touch it, and only those.
  builder.payloads[6] = "not zstd";
  MappedArchive damaged = test::open_built(builder, dir, "damaged.plom");
  BlockCache cache(CACHE_BYTES);
  auto reader = FileReader::open(damaged, "f", cache);
  ASSERT_TRUE(reader.ok());
  std::string out(2 * PIECE, '\0');
  std::span<uint8_t> two_pieces(reinterpret_cast<uint8_t*>(out.data()), out.size());
  // This range is exactly blocks 4 and 5 and stops at the byte where damaged block 6 starts.
  auto before = (*reader)->read_at(4 * PIECE, two_pieces);
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(out == content.substr(4 * PIECE, 2 * PIECE));
  // From the second byte of block 5 to the first of block 7, so all of block 6 is needed.
  auto touching = (*reader)->read_at(5 * PIECE + 1, two_pieces);
  ASSERT_FALSE(touching.ok());
  EXPECT_EQ(touching.error().render(), "Failed to decompress block: Unknown frame descriptor");
}

TEST(FileReader, SeekResetsTheDigestCheck) {
  TempDir dir;
  ArchiveBuilder builder = large_file();
  MappedArchive intact = test::open_built(builder, dir, "intact.plom");
  BlockCache cache(CACHE_BYTES);
  // One cache serves both archives and all readers here, though block 7 differs between the
  // archives: a block of one must not be given out for the other.
  const std::string content = test::read_or_error(intact, "f", cache);
  builder.payloads[7][100] ^= 1;  // a stored block: read back as it is
  MappedArchive flipped = test::open_built(builder, dir, "flipped.plom");
  const std::string mismatch = test::read_or_error(flipped, "f", cache);
  ASSERT_EQ(mismatch.rfind("error: Hash mismatch for f: ", 0), 0u);

  auto reader = FileReader::open(flipped, "f", cache, {2, nullptr});
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(stream(**reader, PIECE) == mismatch);
  (*reader)->seek(3);  // from here on nothing is checked
  std::string rest = stream(**reader, PIECE);
  ASSERT_EQ(rest.size(), content.size() - 3);
  // Byte 100 of block 7 is byte 7 * 65,536 + 100 = 458,852 of the file, and 458,849 of what
  // follows the seek to 3. The changed byte comes through instead of an error.
  EXPECT_EQ(rest[7 * PIECE + 100 - 3], char(content[7 * PIECE + 100] ^ 1));
  EXPECT_TRUE(rest.substr(0, 1000) == content.substr(3, 1000));
  (*reader)->seek(0);
  EXPECT_TRUE(stream(**reader, PIECE) == mismatch);

  auto good = FileReader::open(intact, "f", cache, {2, nullptr});
  ASSERT_TRUE(good.ok());
  // Ends 17 bytes into block 5, so a digest is under way when the seek comes. Were it carried on
  // instead of started over, the bytes hashed twice would give a mismatch on intact content.
  std::vector<uint8_t> part(5 * PIECE + 17);
  ASSERT_TRUE((*good)->read(part).ok());
  EXPECT_EQ((*good)->position(), part.size());
  (*good)->seek(0);
  EXPECT_TRUE(stream(**good, PIECE) == content);
  (*good)->seek(content.size());
  // The end is a valid place to seek to: the stream is empty and no digest error is raised for the
  // content skipped.
  EXPECT_TRUE(stream(**good, PIECE).empty());
}

}  // namespace
}  // namespace plom
