#include "read/block_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "archive_builder.h"
#include "format/digest.h"
#include "read_test_support.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::as_text;
using test::TempDir;

// Three stored blocks of 100 bytes. The archive is mapped shared, so bytes
// rewritten on disk show whether a block was decoded again or kept.
class BlockCacheTest : public ::testing::Test {
 protected:
  static constexpr size_t BLOCK_SIZE = 100;

  BlockCacheTest() {
    for (char letter : {'a', 'b', 'c'}) builder.add_block(std::string(BLOCK_SIZE, letter));
    path = builder.write(dir / "blocks.plom");
    archive.emplace(test::open_archive(path));
  }

  void rewrite_payloads_on_disk(char letter) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const BlockEntry& block : builder.blocks) {
      file.seekp(std::streamoff(block.offset + 4));
      file << std::string(BLOCK_SIZE, letter);
    }
  }

  // The first byte of the block as the cache hands it out.
  char first_byte(BlockCache& cache, size_t position) {
    auto block = cache.get(*archive, position, 0);
    EXPECT_TRUE(block.ok());
    return block.ok() ? char((*block)->bytes.data()[0]) : '?';
  }

  TempDir dir;
  ArchiveBuilder builder;
  std::string path;
  std::optional<MappedArchive> archive;
};

TEST_F(BlockCacheTest, AReadThatChecksTheChecksumTakesNoCopyDecodedWithout) {
  BlockCache cache(3 * BLOCK_SIZE);
  EXPECT_EQ(first_byte(cache, 0), 'a');
  rewrite_payloads_on_disk('z');
  auto checked = cache.get(*archive, 0, 0, BlockChecksums::checked);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().render(), "Checksum mismatch for block 0: expected " + crc32_hex(builder.blocks[0].checksum) +
                                          ", got " + crc32_hex(crc32(test::as_bytes(std::string(BLOCK_SIZE, 'z')))));
  // Unchecked, the copy decoded before still serves.
  EXPECT_EQ(first_byte(cache, 0), 'a');
}

TEST_F(BlockCacheTest, EvictsLeastRecentlyUsedBeyondCapacity) {
  BlockCache cache(2 * BLOCK_SIZE);
  first_byte(cache, 0);
  first_byte(cache, 1);
  first_byte(cache, 0);
  first_byte(cache, 2);  // over capacity: block 1 was used least recently
  rewrite_payloads_on_disk('z');
  EXPECT_EQ(first_byte(cache, 2), 'c');
  EXPECT_EQ(first_byte(cache, 0), 'a');
  EXPECT_EQ(first_byte(cache, 1), 'z');
}

TEST_F(BlockCacheTest, KeepsTheLastBlockEvenOverCapacity) {
  BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
  first_byte(cache, 0);
  rewrite_payloads_on_disk('z');
  EXPECT_EQ(first_byte(cache, 0), 'a');
  EXPECT_EQ(first_byte(cache, 1), 'z');
  EXPECT_EQ(first_byte(cache, 0), 'z');
}

TEST_F(BlockCacheTest, ReusesEvictedBuffers) {
  BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
  const uint8_t* first_memory = nullptr;
  {
    auto first = cache.get(*archive, 0, 0);
    ASSERT_TRUE(first.ok());
    first_memory = (*first)->bytes.data();
  }
  ASSERT_TRUE(cache.get(*archive, 1, 0).ok());  // evicts block 0
  auto third = cache.get(*archive, 2, 0);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->bytes.data(), first_memory);
  EXPECT_EQ(as_text((*third)->bytes.span()), std::string(BLOCK_SIZE, 'c'));
}

TEST_F(BlockCacheTest, AHandleKeepsItsBytesAfterEviction) {
  BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
  auto held = cache.get(*archive, 0, 0);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(cache.get(*archive, 1, 0).ok());  // evicts block 0, which is not reused
  ASSERT_TRUE(cache.get(*archive, 2, 0).ok());
  rewrite_payloads_on_disk('z');
  EXPECT_EQ(as_text((*held)->bytes.span()), std::string(BLOCK_SIZE, 'a'));
  EXPECT_EQ(first_byte(cache, 0), 'z');
  EXPECT_EQ(cache.decodes(), 4u);
}

TEST_F(BlockCacheTest, GrowsWhereReadsComeBackForWhatItLetGoUpToItsLimit) {
  BlockCache once(BLOCK_SIZE, 3 * BLOCK_SIZE);
  for (size_t position : {0, 1, 2}) first_byte(once, position);
  EXPECT_EQ(once.capacity(), BLOCK_SIZE);  // each block read once: no growth

  BlockCache cycling(BLOCK_SIZE, 3 * BLOCK_SIZE);
  for (int round = 0; round < 40; ++round) {
    for (size_t position : {0, 1, 2}) first_byte(cycling, position);
  }
  EXPECT_EQ(cycling.capacity(), 3 * BLOCK_SIZE);
  const uint64_t decodes = cycling.decodes();
  for (size_t position : {0, 1, 2}) first_byte(cycling, position);
  EXPECT_EQ(cycling.decodes(), decodes);  // all three held now

  BlockCache fixed(BLOCK_SIZE);
  for (int round = 0; round < 40; ++round) {
    for (size_t position : {0, 1, 2}) first_byte(fixed, position);
  }
  EXPECT_EQ(fixed.capacity(), BLOCK_SIZE);
}

TEST(BlockCacheDecode, GrowsPastTheFirstReservation) {
  // Far larger than its recorded size, which is all that is reserved up
  // front, and spread over many payload pieces.
  const std::string raw = test::random_bytes(CACHED_BLOCK_LIMIT);
  TempDir dir;
  ArchiveBuilder builder;
  builder.add_block(raw, Codec::zstd);
  builder.blocks[0].raw_size = 4096;
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
  auto block = cache.get(archive, 0, raw.size());
  ASSERT_TRUE(block.ok());
  EXPECT_EQ((*block)->size, raw.size());
  EXPECT_TRUE(as_text((*block)->bytes.span()) == raw);
}

// A block is decoded straight into the cache's buffer when it comes to its
// recorded size; one that does not is decoded again and keeps as much as
// the recorded size asked for.
TEST(BlockCacheDecode, KeepsWhatTheRecordedSizeAsksWhateverTheBlockComesTo) {
  const std::string raw = test::random_bytes(300 * KiB);
  for (const uint64_t recorded : {raw.size(), raw.size() - 1, raw.size() + 1, uint64_t(4096)}) {
    SCOPED_TRACE(recorded);
    TempDir dir;
    ArchiveBuilder builder;
    builder.add_block(raw, Codec::zstd);
    builder.blocks[0].raw_size = recorded;
    MappedArchive archive = test::open_built(builder, dir);
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    auto block = cache.get(archive, 0, 0);
    ASSERT_TRUE(block.ok());
    EXPECT_EQ((*block)->size, raw.size());
    EXPECT_TRUE(as_text((*block)->bytes.span()) == raw.substr(0, size_t(std::min<uint64_t>(recorded, raw.size()))));
  }
}

// What zstd reports for a damaged frame can depend on what its context
// decoded before. Two damaged frames of a fuzzing finding: a fresh context
// calls the second "Destination buffer is too small", one that has just
// failed on the first "Data corruption detected".
TEST(BlockCacheDecode, ADamagedBlockGivesOneErrorWhateverWasDecodedBefore) {
  const std::string frames[] = {
      "28b52ffd8058000080005400001000000100fbff38c00202001000020010000200100002001000020010000200100002"
      "001000020010000200100002001000020010000200100002001000020010000200100002001000020010000200100002"
      "0010000200100002001000020010000200100002001000020010000200100002001000020010000200104d4676320002"
      "001000020010000200100002001000020010000200100002001000020010000200100002001000020010000200100002"
      "001000020010000200100002001000020010000200100002001000020010000200100002001000020010000200100002"
      "0010000200100002001000020010000200100003001000",
      "28b52ffd6039333333623065323333323833613338386136623036",
  };
  TempDir dir;
  ArchiveBuilder builder;
  for (const std::string& hex : frames) {
    std::string payload(hex.size() / 2, '\0');
    ASSERT_TRUE(hex_decode(hex, {reinterpret_cast<uint8_t*>(payload.data()), payload.size()}));
    const uint64_t id = builder.add_block(payload);
    builder.blocks[id].codec = Codec::zstd;
    builder.blocks[id].raw_size = 640;
  }
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache fresh(BlockCache::LAST_BLOCK_ONLY);
  BlockCache used(BlockCache::LAST_BLOCK_ONLY);
  ASSERT_FALSE(used.get(archive, 0, 0).ok());
  auto alone = fresh.get(archive, 1, 0);
  auto after_another = used.get(archive, 1, 0);
  ASSERT_FALSE(alone.ok());
  ASSERT_FALSE(after_another.ok());
  EXPECT_EQ(alone.error().render(), after_another.error().render());
}

}  // namespace
}  // namespace plom
