// Blocks made of frames: walking the frames' headers, the bounds of an
// index, and reads that decode one frame agreeing with reads of the whole
// block.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/codec.h"
#include "format/zstd_stream.h"
#include "read/block_cache.h"
#include "read_test_support.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::as_bytes;
using test::as_text;
using test::TempDir;

std::string frame_of(const std::string& raw, ZstdStreamEncoder::ContentSize content_size) {
  ZstdStreamEncoder encoder(BLOCK_ZSTD_LEVEL, content_size);
  ByteBuffer frame;
  EXPECT_TRUE(encoder.compress(as_bytes(raw), false, frame).ok());
  return as_text(frame.span());
}

std::string sized_frame(const std::string& raw) { return frame_of(raw, ZstdStreamEncoder::ContentSize::recorded); }

std::string frames_of(const std::vector<std::string>& raws) {
  std::string payload;
  for (const std::string& raw : raws) payload += sized_frame(raw);
  return payload;
}

// No value means the bytes cannot be indexed; an index of no frames is a different answer, given
// for empty input.
std::optional<std::vector<ZstdFrameSizes>> walk(const std::string& bytes, size_t max_frames = MAX_INDEXED_FRAMES,
                                                uint64_t max_decoded = TRUSTED_BLOCK_SIZE) {
  return walk_zstd_frames(as_bytes(bytes), max_frames, max_decoded);
}

TEST(WalkZstdFrames, FindsEachFrameOnlyWhereEveryHeaderHoldsAndRecordsItsSize) {
  const std::string one = sized_frame(std::string(5000, 'a') + "one");
  const std::string two = sized_frame("two, a short one");
  const std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00skip", 12);
  struct Case {
    const char* name;
    std::string bytes;
    bool indexed;
  };
  const Case cases[] = {
      {"two sized frames", one + two, true},
      {"a frame without its size", one + frame_of("unsized", ZstdStreamEncoder::ContentSize::omitted), false},
      {"a truncated last frame", one + two.substr(0, two.size() - 2), false},
      {"a truncated header", one + two.substr(0, 3), false},
      {"garbage after the frames", one + two + "garbage", false},
      {"a garbled magic number", one + "\x01" + two.substr(1), false},
      {"a skippable frame between", one + skippable + two, false},
      {"an empty frame", one + sized_frame(""), false},
      {"nothing", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = walk(c.bytes);
    // One bad frame costs the whole index, even when the frames before it are good. ASSERT, so
    // that frames is not dereferenced below without a value.
    ASSERT_EQ(frames.has_value(), c.indexed);
    if (c.bytes.empty()) {
      EXPECT_TRUE(frames->empty());
    }
  }
  // length counts compressed bytes, which lead to the next frame's start; decoded counts the bytes
  // a frame gives, here 5,000 + 3 and 16.
  const auto frames = walk(one + two);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].length, one.size());
  EXPECT_EQ((*frames)[0].decoded, 5003u);
  EXPECT_EQ((*frames)[1].length, two.size());
  EXPECT_EQ((*frames)[1].decoded, 16u);
}

TEST(WalkZstdFrames, StopsAtItsBoundsOfFramesAndDecodedBytes) {
  const std::string frame = sized_frame("x");
  std::string at_bound;
  for (size_t i = 0; i < MAX_INDEXED_FRAMES; ++i) at_bound += frame;
  EXPECT_EQ(walk(at_bound)->size(), MAX_INDEXED_FRAMES);
  EXPECT_FALSE(walk(at_bound + frame).has_value());
  // The bounds are inclusive: two frames of one byte each pass at 2 frames and 2 bytes, and fail
  // at 1 byte.
  EXPECT_TRUE(walk(frame + frame, 2, 2).has_value());
  EXPECT_FALSE(walk(frame + frame, 2, 1).has_value());
}

// A shared block of `files`, written as the packer writes it with random
// access: one frame for each run in `frames` (how many files it holds).
struct FramedArchive {
  // The counts in frames must add up to contents.size(): more would index past the contents, fewer
  // would leave later files with chunks beyond the block's data.
  FramedArchive(const std::vector<std::string>& contents, const std::vector<size_t>& frames) {
    std::string raw;
    std::vector<std::string> raws;
    size_t next = 0;
    for (size_t count : frames) {
      std::string run;
      for (size_t i = 0; i < count; ++i) run += contents[next++];
      raw += run;
      raws.push_back(run);
    }
    const uint64_t block = builder.add_block(raw, Codec::zstd);
    // Putting the frames in place of the payload that add_block made keeps the decoded content but
    // changes the stored bytes, so the size and checksum must be worked out anew.
    builder.payloads[block] = frames_of(raws);
    builder.blocks[block].stored_size = builder.payloads[block].size();
    builder.blocks[block].checksum = crc32(as_bytes(builder.payloads[block]));
    uint64_t offset = 0;
    for (size_t i = 0; i < contents.size(); ++i) {
      // Chunk offsets count through the decoded block and take no notice of frames: files of
      // 1,000, 1,037 and 1,074 bytes start at 0, 1,000 and 2,037.
      builder.add_file_entry("f" + std::to_string(i), contents[i],
                             {builder.add_chunk(block, offset, contents[i].size(), i)});
      offset += contents[i].size();
    }
    archive.emplace(test::open_built(builder, dir));
  }

  // Declared first and so destroyed last: the archive is closed before its directory goes.
  TempDir dir;
  ArchiveBuilder builder;
  std::optional<MappedArchive> archive;
};

// Letters at random, so that a frame's bytes are mostly its data.
std::vector<std::string> some_files(size_t count) {
  std::vector<std::string> contents;
  uint32_t state = 7;
  for (size_t i = 0; i < count; ++i) {
    std::string content(1000 + 37 * i, ' ');
    for (char& letter : content) {
      // Unsigned arithmetic wraps at 2^32, as this generator needs; the letter comes from the
      // upper bits, since the low ones of such a generator repeat after short cycles.
      state = state * 1103515245 + 12345;
      letter = char('a' + (state >> 16) % 26);
    }
    contents.push_back(content);
  }
  return contents;
}

TEST(BlockFrames, AFileReadFromItsFrameAloneIsWhatTheWholeBlockHolds) {
  const std::vector<std::string> contents = some_files(9);
  FramedArchive framed(contents, {3, 1, 4, 1});
  const MappedArchive& archive = *framed.archive;
  BlockCache whole(BlockCache::LAST_BLOCK_ONLY);
  auto block = whole.get(archive, 0, 0);
  ASSERT_TRUE(block.ok());
  BlockCache frames(1 * MiB);
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    const ChunkEntry& chunk = archive.manifest().chunks[i];
    auto part = frames.get_frames(archive, 0, chunk.offset, chunk.offset + chunk.length);
    ASSERT_TRUE(part.ok());
    ASSERT_TRUE(*part);
    // A part reports the size of the whole block, not of the bytes it holds; origin is where those
    // bytes start in the block.
    EXPECT_EQ((*part)->size, (*block)->size);
    ASSERT_LE((*part)->origin, chunk.offset);
    EXPECT_LT((*part)->bytes.size(), (*block)->bytes.size());
    // Block offsets must be made relative to the part. File 5 starts at 5,370 in the block; in a
    // part that starts with file 4, at 4,222, it is at 1,148.
    EXPECT_EQ(as_text((*part)->bytes.span().subspan(chunk.offset - (*part)->origin, chunk.length)), contents[i]);
    EXPECT_EQ(test::read_or_error(archive, "f" + std::to_string(i), frames), contents[i]);
  }
  // Four frames, each decoded once for the reads of its files.
  EXPECT_EQ(frames.decodes(), 4u);
  // Past the frames' end there is nothing to take from them.
  auto beyond = frames.get_frames(archive, 0, 0, (*block)->size + 1);
  ASSERT_TRUE(beyond.ok());
  EXPECT_FALSE(*beyond);
}

TEST(BlockFrames, ABlockOfTooManyFramesIsReadWholeAsEver) {
  std::vector<std::string> contents(MAX_INDEXED_FRAMES + 1, "tiny");
  FramedArchive framed(contents, std::vector<size_t>(contents.size(), 1));
  BlockCache cache(1 * MiB);
  auto part = cache.get_frames(*framed.archive, 0, 0, 4);
  ASSERT_TRUE(part.ok());
  // No part is not an error: the block can still be decoded whole, as the read below does.
  EXPECT_FALSE(*part);
  EXPECT_EQ(test::read_or_error(*framed.archive, "f7", cache), "tiny");
  EXPECT_EQ(cache.decodes(), 1u);
}

TEST(BlockFrames, ADamagedFrameFailsItsFilesAndNoOthers) {
  const std::vector<std::string> contents = some_files(6);
  FramedArchive framed(contents, {2, 2, 2});
  // Compressing the same texts again gives the sizes of the frames, which the builder holds only
  // as one joined payload.
  const size_t first_frame = sized_frame(contents[0] + contents[1]).size();
  const size_t middle_frame = sized_frame(contents[2] + contents[3]).size();
  // Bytes amid the middle frame's compressed data; its headers hold.
  const size_t damaged_at = first_frame + middle_frame / 2;
  // The bytes are changed in place, so stored_size still holds, and xor with 0x55 changes each of
  // them whatever its value.
  for (size_t i = damaged_at; i < damaged_at + 4; ++i) framed.builder.payloads[0][i] ^= char(0x55);
  // The new archive is written while the old one is still open, as emplace replaces it only
  // afterwards, hence the separate name.
  framed.archive.emplace(test::open_built(framed.builder, framed.dir, "damaged.plom"));
  BlockCache cache(1 * MiB);
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string read = test::read_or_error(*framed.archive, "f" + std::to_string(i), cache);
    if (i == 2 || i == 3) {
      // Damaged data may stop the decoder or decode to wrong bytes, which the file's digest then
      // shows; which of them happens depends on the compressed bytes, so either passes.
      EXPECT_TRUE(read.starts_with("error: Failed to decompress block: ") ||
                  read.starts_with("error: Hash mismatch for f" + std::to_string(i) + ": "))
          << read;
    } else {
      EXPECT_EQ(read, contents[i]);
    }
  }
}

}  // namespace
}  // namespace plom
