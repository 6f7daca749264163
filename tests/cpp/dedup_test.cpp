#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/units.h"
#include "test_support.h"
#include "write/block_job.h"
#include "write/block_packer.h"
#include "write/dedup.h"

namespace plom {
namespace {

using test::as_bytes;

TEST(ContentKeyTest, EqualForEqualLengthAndDigestOnly) {
  const ContentKey abc = content_key(as_bytes("abc"));
  struct Case {
    const char* what;
    ContentKey other;
    bool equal;
  };
  const Case cases[] = {
      {"the same bytes", content_key(as_bytes("abc")), true},
      {"other bytes of the same length", content_key(as_bytes("abd")), false},
      {"the same digest with another length", ContentKey{abc.digest, 4}, false},
      {"no bytes", content_key(as_bytes("")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(abc == c.other, c.equal);
    if (c.equal) {
      EXPECT_EQ(ContentKeyHash{}(abc), ContentKeyHash{}(c.other));
    }
  }
}

TEST(ChunkCopiesTest, FindsTheFirstBlockTakenForEqualContent) {
  ChunkCopies copies;
  const ContentKey chunk = content_key(as_bytes("chunk"));
  EXPECT_EQ(copies.find(chunk), std::nullopt);
  copies.add(chunk, 4);
  copies.add(chunk, 9);
  EXPECT_EQ(copies.find(chunk), 4u);
  EXPECT_EQ(copies.find(content_key(as_bytes("other"))), std::nullopt);
}

// Shared blocks of 1 MiB, as below LARGE_BLOCK_LEVEL.
class SmallFileCopiesTest : public ::testing::Test {
 protected:
  SmallFileCopies copies_{CHUNK_SIZE};
  uint64_t offset_ = 0;  // in the open block

  // The next small file of `bytes`, stored in the open block unless it is
  // a copy; a block closes at CHUNK_SIZE, as the packer closes them.
  std::optional<SmallFileCopies::Place> add(const std::string& bytes) {
    auto earlier = copies_.earlier_copy(content_key(as_bytes(bytes)), offset_);
    if (!earlier) offset_ += bytes.size();
    if (offset_ >= CHUNK_SIZE) {
      copies_.closed(offset_);
      offset_ = 0;
    }
    return earlier;
  }
};

TEST_F(SmallFileCopiesTest, CopiesPointAtTheFirstCopyInTheOpenBlockOrAClosedOne) {
  const std::string first(1000, 'a');
  EXPECT_EQ(add(first), std::nullopt);
  auto copy = add(first);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->block, 0u);
  EXPECT_EQ(copy->offset, 0u);
  EXPECT_EQ(copy->length, 1000u);
  EXPECT_EQ(copies_.open_block(), 0u);
  add(std::string(CHUNK_SIZE, 'b'));  // fills and closes block 0
  EXPECT_EQ(copies_.open_block(), 1u);
  copy = add(first);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->block, 0u);
  EXPECT_EQ(copy->offset, 0u);
}

TEST_F(SmallFileCopiesTest, EmptyFilesPointIntoTheBlockTheReaderIsIn) {
  EXPECT_EQ(add(""), std::nullopt);  // no block read yet: stored
  add(std::string(CHUNK_SIZE, 'b'));
  add(std::string(100, 'c'));
  auto empty = add("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->block, 1u);
  EXPECT_EQ(empty->length, 0u);
}

// Each copy of a file in a closed block sends a reader there and back; once
// that costs more than readers allow for what was written, the copy is
// stored again, and later copies point at it, nearer.
TEST_F(SmallFileCopiesTest, CopyIsStoredAgainWhenGoingBackCostsReadersTooMuch) {
  const std::string first(1000, 'a');
  add(first);
  add(std::string(CHUNK_SIZE, 'b'));
  bool pointed_back = false;
  bool stored_again = false;
  for (int round = 0; round < 1000 && !stored_again; ++round) {
    add(std::to_string(round) + std::string(10000, 'd'));
    const uint64_t open = copies_.open_block();
    const uint64_t offset = offset_;
    auto copy = add(first);
    if (copy) {
      EXPECT_EQ(copy->block, 0u);
      pointed_back = true;
    } else {
      stored_again = true;
      auto later = add(first);
      ASSERT_TRUE(later);
      EXPECT_EQ(later->block, open);
      EXPECT_EQ(later->offset, offset);
    }
  }
  EXPECT_TRUE(pointed_back);
  EXPECT_TRUE(stored_again);
}

ChunkRead chunk_of(uint64_t chunk_index, size_t length) {
  ChunkRead chunk;
  chunk.chunk_index = chunk_index;
  chunk.length = length;
  return chunk;
}

TEST(BlockPackerTest, ZstdChunksShareBlocksFromTheLargeLayoutOnAndStoredChunksNever) {
  BlockPacker packer(block_layout(LARGE_BLOCK_LEVEL, false), false);
  EXPECT_EQ(packer.start_large_file(Codec::zstd), nullptr);
  for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(packer.add_chunk(chunk_of(k, CHUNK_SIZE)), nullptr);
  EXPECT_EQ(packer.start_large_file(Codec::zstd), nullptr);  // the next file joins the open block
  auto full = packer.add_chunk(chunk_of(0, CHUNK_SIZE));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->chunks.size(), 4u);
  EXPECT_EQ(full->chunks_length, LARGE_BLOCK_SIZE);

  EXPECT_EQ(packer.add_chunk(chunk_of(1, 100)), nullptr);
  auto open = packer.start_large_file(Codec::store);  // stored chunks are read where they lie
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->chunks.size(), 1u);
  auto own = packer.add_chunk(chunk_of(0, 100));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->requested_codec, Codec::store);
  EXPECT_EQ(own->chunks.size(), 1u);
  EXPECT_EQ(packer.take_open_chunks(), nullptr);
}

// A block made hands its raw buffer back, full; the next block takes it
// and holds its own bytes alone, as a block of a fresh buffer does.
TEST(BlockPackerTest, RawBufferHandedBackHoldsOnlyTheNextBlocksBytes) {
  BlockPacker packer(block_layout(BLOCK_ZSTD_LEVEL, false), false);
  ReusePool<BlockCompressor> compressors;
  const std::string filler = test::random_bytes(CHUNK_SIZE, 3);
  auto full = packer.add_small_file(0, 0, as_bytes(filler), content_key(as_bytes(filler))).closed;
  ASSERT_NE(full, nullptr);
  make_block(*full, compressors, nullptr, &packer.spare_raw());
  EXPECT_EQ(full->raw_size, CHUNK_SIZE);
  EXPECT_TRUE(full->raw.empty());
  packer.recycle(std::move(full));
  const std::string next = "the next block";
  EXPECT_EQ(packer.add_small_file(1, 1, as_bytes(next), content_key(as_bytes(next))).closed, nullptr);
  auto rest = packer.end_small_files();
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(std::string(rest->raw.span().begin(), rest->raw.span().end()), next);
  ASSERT_EQ(rest->pending_chunks.size(), 1u);
  EXPECT_EQ(rest->pending_chunks[0].offset, 0u);
}

TEST(BlockPackerTest, DeduplicationKeepsAChunkToABlock) {
  BlockPacker packer(block_layout(LARGE_BLOCK_LEVEL, true), true);
  EXPECT_EQ(packer.start_large_file(Codec::zstd), nullptr);
  for (uint64_t k = 0; k < 2; ++k) {
    auto own = packer.add_chunk(chunk_of(k, CHUNK_SIZE));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->chunks.size(), 1u);
  }
}

TEST(BlockPackerTest, SharedBlockOfCopiesOnlyTakesNoBlock) {
  BlockPacker packer(block_layout(BLOCK_ZSTD_LEVEL, true), true);
  const std::string first(1000, 'a');
  const std::string filler(CHUNK_SIZE - 1000, 'b');
  EXPECT_FALSE(packer.add_small_file(0, 0, as_bytes(first), content_key(as_bytes(first))).copy);
  auto full = packer.add_small_file(1, 1, as_bytes(filler), content_key(as_bytes(filler))).closed;
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(full->chunks_only);
  auto added = packer.add_small_file(2, 2, as_bytes(first), content_key(as_bytes(first)));
  EXPECT_TRUE(added.copy);
  auto rest = packer.end_small_files();
  ASSERT_NE(rest, nullptr);
  EXPECT_TRUE(rest->chunks_only);
  ASSERT_EQ(rest->pending_chunks.size(), 1u);
  EXPECT_EQ(rest->pending_chunks[0].block_id, 0u);
  EXPECT_EQ(rest->pending_chunks[0].offset, 0u);
}

}  // namespace
}  // namespace plom
