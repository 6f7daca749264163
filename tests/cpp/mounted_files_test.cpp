// A mount's file reads: the bytes of any range, the digest checked on a
// small file's first read and over a large file read in order, a failed
// file failing every later read, many files read at once.
#include "mount/mounted_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "format/digest.h"
#include "format/range_source.h"
#include "platform/units.h"
#include "read_test_support.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::TempDir;

constexpr size_t PIECE = 128 * KiB;  // what the kernel asks for at a time

// The bytes of one read, or "error: " and its message.
std::string read_sync(MountedFiles& files, size_t file, uint64_t offset, size_t length) {
  std::promise<std::string> result;
  files.read(file, offset, length, [&](Result<std::span<const uint8_t>> bytes) {
    result.set_value(bytes ? test::as_text(*bytes) : "error: " + bytes.error().render());
  });
  return result.get_future().get();
}

// `content` as one file of 1 MiB chunks, a block each.
void add_large(ArchiveBuilder& b, const std::string& path, const std::string& content,
               Codec codec = Codec::zstd) {
  std::vector<uint64_t> chunk_ids;
  for (size_t at = 0; at < content.size(); at += MiB) {
    const std::string piece = content.substr(at, MiB);
    chunk_ids.push_back(b.add_chunk(b.add_block(piece, codec), 0, piece.size(), b.files.size()));
  }
  b.add_file_entry(path, content, chunk_ids);
}

const std::string LARGE = test::random_bytes(5 * MiB + 777, 5);

struct Mounted {
  explicit Mounted(const ArchiveBuilder& builder, unsigned threads = 2,
                   MountedFiles::FailureListener failed = nullptr)
      : archive(test::open_built(builder, dir)), files(archive, cache, threads, std::move(failed)) {}
  TempDir dir;
  MappedArchive archive;
  BlockCache cache{4 * MiB};
  MountedFiles files;
};

// Whether `done` comes to hold within 10 s: a worker replies before it goes on.
bool comes_to_hold(const std::function<bool()>& done) {
  for (int waited = 0; waited < 10'000 && !done(); ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Reads the whole file in PIECE steps from `from` on, as `cat` does.
std::string read_in_order(MountedFiles& files, size_t file, uint64_t size, uint64_t from = 0) {
  std::string out;
  for (uint64_t at = from; at < size; at += PIECE) {
    std::string piece = read_sync(files, file, at, PIECE);
    if (piece.starts_with("error: ")) return piece;
    out += piece;
  }
  return out;
}

TEST(MountedFiles, ReadsAnyRangeOfSmallAndLargeFiles) {
  ArchiveBuilder b;
  b.add_shared_block({{"a", "first file"}, {"b", "second"}});
  b.add_file("empty", "");
  add_large(b, "large", LARGE);
  Mounted m(b);
  EXPECT_EQ(read_sync(m.files, 1, 2, 100), "cond");
  EXPECT_EQ(read_sync(m.files, 0, 0, 5), "first");
  EXPECT_EQ(read_sync(m.files, 0, 50, 5), "");
  EXPECT_EQ(read_sync(m.files, 2, 0, PIECE), "");
  for (uint64_t offset : {uint64_t(0), uint64_t(3 * MiB - 5), uint64_t(LARGE.size() - 10), uint64_t(LARGE.size())}) {
    EXPECT_EQ(read_sync(m.files, 3, offset, PIECE), LARGE.substr(offset, PIECE)) << offset;
  }
  EXPECT_EQ(read_in_order(m.files, 3, LARGE.size()), LARGE);
}

TEST(MountedFiles, PartialReadsOfALargeFileDecodeOnlyTheBlocksTheyTouch) {
  ArchiveBuilder b;
  add_large(b, "large", LARGE);
  Mounted m(b, 1);
  EXPECT_EQ(read_sync(m.files, 0, 4 * MiB + 3, 100), LARGE.substr(4 * MiB + 3, 100));
  EXPECT_EQ(read_sync(m.files, 0, 2 * MiB - 50, 100), LARGE.substr(2 * MiB - 50, 100));
  EXPECT_EQ(m.cache.decodes(), 3u);
}

TEST(MountedFiles, AFileThatFailsItsCheckFailsFromThenOn) {
  ArchiveBuilder b;
  b.add_shared_block({{"small", "some bytes"}});
  add_large(b, "large", LARGE);
  const std::string actual = hex_encode(b.files[0].sha256);
  for (FileEntry& entry : b.files) entry.sha256 = Sha256Digest{};
  std::mutex heard_mutex;
  std::vector<size_t> heard;  // the failures the listener heard of, once each
  Mounted m(b, 2, [&](size_t file) {
    std::lock_guard lock(heard_mutex);
    heard.push_back(file);
  });
  auto failures_heard = [&] {
    std::lock_guard lock(heard_mutex);
    return heard;
  };
  // A small file fails on its first read, whatever range it asks for.
  EXPECT_EQ(read_sync(m.files, 0, 5, 2),
            "error: Hash mismatch for small: expected " + std::string(64, '0') + ", got " + actual);
  EXPECT_EQ(read_sync(m.files, 0, 0, 100), "error: Reading small failed before");
  EXPECT_EQ(failures_heard(), std::vector<size_t>{0});
  // A large one hands out what comes before its end, fails the read that
  // reaches it, and every read after, anywhere.
  EXPECT_EQ(read_sync(m.files, 1, 0, PIECE), LARGE.substr(0, PIECE));
  EXPECT_TRUE(read_in_order(m.files, 1, LARGE.size(), PIECE).starts_with("error: Hash mismatch for large"));
  EXPECT_EQ(read_sync(m.files, 1, 0, 10), "error: Reading large failed before");
  EXPECT_TRUE(comes_to_hold([&] { return failures_heard().size() == 2; }));
  EXPECT_EQ(failures_heard(), (std::vector<size_t>{0, 1}));
}

TEST(MountedFiles, ReadsOutOfOrderWithinTheCatchUpStillCheckTheFile) {
  ArchiveBuilder b;
  add_large(b, "large", LARGE);
  b.files[0].sha256 = Sha256Digest{};
  Mounted m(b);
  // Ahead by a few pieces, then the pieces left behind, then on to the end.
  EXPECT_EQ(read_sync(m.files, 0, 3 * PIECE, PIECE), LARGE.substr(3 * PIECE, PIECE));
  EXPECT_EQ(read_sync(m.files, 0, PIECE, PIECE), LARGE.substr(PIECE, PIECE));
  EXPECT_TRUE(read_in_order(m.files, 0, LARGE.size(), 4 * PIECE).starts_with("error: Hash mismatch"));
  // Far from where the check stands, a read is served unchecked; back at 0
  // the check starts over.
  ArchiveBuilder intact;
  add_large(intact, "large", LARGE);
  intact.files[0].sha256 = Sha256Digest{};
  Mounted again(intact);
  EXPECT_EQ(read_sync(again.files, 0, 0, PIECE), LARGE.substr(0, PIECE));
  const uint64_t far = PIECE + MountedFiles::CATCH_UP_LIMIT + 1;
  EXPECT_EQ(read_sync(again.files, 0, far, 10), LARGE.substr(far, 10));
  EXPECT_TRUE(read_in_order(again.files, 0, LARGE.size()).starts_with("error: Hash mismatch"));
}

TEST(MountedFiles, BytesNeverComeFromABlockThatFailedToDecode) {
  ArchiveBuilder b;
  add_large(b, "large", LARGE);
  b.payloads[2][0] ^= 0xff;  // no longer a zstd frame's magic
  Mounted m(b);
  EXPECT_EQ(read_sync(m.files, 0, 0, 10), LARGE.substr(0, 10));
  EXPECT_TRUE(read_sync(m.files, 0, 2 * MiB + 5, 10).starts_with("error: Failed to decompress block"));
  EXPECT_EQ(read_sync(m.files, 0, 0, 10), "error: Reading large failed before");
}

TEST(MountedFiles, AFileWhoseChunksHoldAnotherSizeThanRecordedFailsEveryRead) {
  // The file system shows the recorded size: reads up to it would never
  // reach the end of the chunks, nor the digest's check.
  const std::string small = test::random_bytes(3 * MiB, 7);
  for (const auto& [content, recorded] : {std::pair(LARGE, LARGE.size() - MiB), std::pair(LARGE, LARGE.size() + 1),
                                          std::pair(small, small.size() - 1)}) {
    ArchiveBuilder b;
    std::string damaged = content;
    damaged[100] ^= 0x01;  // the digest stays the intact content's
    add_large(b, "f", damaged, Codec::store);
    b.files[0].sha256 = sha256(test::as_bytes(content));
    b.files[0].size = recorded;
    Mounted m(b);
    const std::string expected = "error: Size mismatch for f: recorded " + std::to_string(recorded) +
                                 " bytes, its chunks hold " + std::to_string(content.size());
    EXPECT_EQ(read_sync(m.files, 0, 0, PIECE), expected) << recorded;
    EXPECT_EQ(read_in_order(m.files, 0, recorded), "error: Reading f failed before") << recorded;
  }
}

TEST(MountedFiles, AReadThatReachesTheEndIsServedOnlyOnceTheDigestPassed) {
  // Far from where the stream stands, at the end and past it: the stream
  // reads through, and the digest decides.
  for (const uint64_t offset : {uint64_t(LARGE.size() - 10), uint64_t(LARGE.size())}) {
    ArchiveBuilder b;
    add_large(b, "large", LARGE);
    add_large(b, "wrong", LARGE);
    b.files[1].sha256 = Sha256Digest{};
    Mounted m(b);
    EXPECT_EQ(read_sync(m.files, 0, offset, PIECE), LARGE.substr(offset)) << offset;
    EXPECT_TRUE(m.files.proved(0));
    EXPECT_TRUE(read_sync(m.files, 1, offset, PIECE).starts_with("error: Hash mismatch for wrong")) << offset;
    EXPECT_EQ(read_sync(m.files, 1, MiB, 10), "error: Reading wrong failed before");
  }
  // Behind where the stream stands, it starts again from 0.
  ArchiveBuilder b;
  add_large(b, "wrong", LARGE);
  b.files[0].sha256 = Sha256Digest{};
  Mounted m(b);
  EXPECT_EQ(read_sync(m.files, 0, 0, 2 * PIECE), LARGE.substr(0, 2 * PIECE));
  EXPECT_TRUE(read_sync(m.files, 0, PIECE, LARGE.size()).starts_with("error: Hash mismatch for wrong"));
}

TEST(MountedFiles, BytesComeOnlyFromBlocksThatMatchTheirChecksum) {
  // The digest cannot tell before the end: each block's CRC-32 tells at once.
  const std::string other = test::random_bytes(777, 8);
  struct Case {
    Codec codec;
    std::function<void(ArchiveBuilder&)> damage;  // the last block, its entry as it was
  };
  const Case cases[] = {
      {Codec::store, [](ArchiveBuilder& b) { b.payloads.back()[10] ^= 0x01; }},
      {Codec::zstd, [&](ArchiveBuilder& b) { b.payloads.back() = test::zstd_compress(other); }},
  };
  for (const Case& c : cases) {
    ArchiveBuilder b;
    add_large(b, "large", LARGE, c.codec);
    c.damage(b);
    const std::string expected = "error: Checksum mismatch for block 5: expected " + crc32_hex(b.blocks.back().checksum);
    Mounted m(b);
    EXPECT_TRUE(read_sync(m.files, 0, 5 * MiB + 1, 10).starts_with(expected)) << int(c.codec);
    EXPECT_EQ(read_sync(m.files, 0, 0, 10), "error: Reading large failed before");
  }
}

TEST(MountedFiles, ReadingAllOfEachStoredBlockForItsChecksumCountsAgainstWhatAReadYields) {
  // A file that takes a byte from each of many stored blocks of a MiB.
  ArchiveBuilder b;
  add_large(b, "f", LARGE);
  std::string content = LARGE;
  const std::string filler = test::random_bytes(MiB, 3);
  for (int i = 0; i < 70; ++i) {
    b.files[0].chunk_ids.push_back(b.add_chunk(b.add_block(filler, Codec::store), 0, 1, 0));
    content += filler[0];
  }
  b.files[0].size = content.size();
  b.files[0].sha256 = sha256(test::as_bytes(content));
  Mounted m(b);
  EXPECT_TRUE(read_sync(m.files, 0, LARGE.size(), 69).starts_with("error: Reading f stopped: "));
}

TEST(MountedFiles, AFileProvedThenRewrittenOnDiskGivesTheBytesProvedOrAnError) {
  // As `cp new.plom a.plom` does: the same file, rewritten in place with an
  // archive of the same layout and other bytes. A small file's proved bytes
  // are kept; a large file's blocks no longer match their CRC-32.
  for (const size_t size : {size_t(2 * MiB), LARGE.size()}) {
    const std::string before = test::random_bytes(size, 21);
    auto build = [](const std::string& content) {
      ArchiveBuilder b;
      add_large(b, "f", content, Codec::store);
      return b;
    };
    TempDir dir;
    const std::string path = build(before).write(dir / "a.plom");
    MappedArchive archive = test::open_archive(path);
    BlockCache cache(4 * MiB);
    MountedFiles files(archive, cache, 2);
    EXPECT_TRUE(read_in_order(files, 0, size) == before) << size;
    ASSERT_TRUE(files.proved(0));
    const ArchiveBuilder after = build(test::random_bytes(size, 22));
    after.write(path);
    if (test::read_whole_file(path) != after.bytes()) GTEST_SKIP() << "the system refuses to rewrite a mapped file";
    const std::string read = read_sync(files, 0, MiB + 5, 10);
    if (size <= MountedFiles::WHOLE_READ_LIMIT) {
      EXPECT_TRUE(read == before.substr(MiB + 5, 10)) << size;
    } else {
      EXPECT_TRUE(read.starts_with("error: Checksum mismatch for block 1")) << size;
    }
  }
}

// Archive bytes in memory, fetched as from a server; the first fetch that
// reaches `held_from` says so and waits until it is let go.
class HoldingSource : public RangeSource {
 public:
  HoldingSource(std::string bytes, uint64_t held_from, std::promise<void>& holding, std::shared_future<void> let_go)
      : bytes_(std::move(bytes)), held_from_(held_from), holding_(holding), let_go_(std::move(let_go)) {}
  Result<SourceEnds> fetch_ends(uint64_t head, uint64_t tail) override {
    SourceEnds ends;
    ends.head.append(bytes_.data(), std::min<size_t>(head, bytes_.size()));
    const size_t kept = std::min<size_t>(tail, bytes_.size());
    ends.tail.append(bytes_.data() + bytes_.size() - kept, kept);
    return ends;
  }
  Result<uint64_t> length() override { return uint64_t(bytes_.size()); }
  Status fetch(std::span<const RangeRead> reads) override {
    for (const RangeRead& read : reads) {
      if (read.offset + read.out.size() > held_from_ && !held_.exchange(true)) {
        holding_.set_value();
        let_go_.wait();
      }
      std::memcpy(read.out.data(), bytes_.data() + read.offset, read.out.size());
    }
    return {};
  }

 private:
  std::string bytes_;
  uint64_t held_from_;
  std::promise<void>& holding_;
  std::shared_future<void> let_go_;
  std::atomic<bool> held_{false};
};

TEST(MountedFiles, AReadThroughALargeFileStopsWhenTheMountEnds) {
  // A read at the end of a file not yet proved reads it through first: the
  // mount's end must not wait for all of that.
  ArchiveBuilder b;
  const std::string content = test::random_bytes(24 * MiB, 9);
  add_large(b, "large", content, Codec::store);
  std::promise<void> holding;
  std::promise<void> let_go;
  auto archive = MappedArchive::open(
      std::make_unique<HoldingSource>(b.bytes(), b.blocks[16].offset, holding, let_go.get_future().share()));
  ASSERT_TRUE(archive);
  BlockCache cache(4 * MiB);
  MountedFiles files(*archive, cache, 2);
  std::promise<std::string> read;
  files.read(0, content.size() - 10, PIECE, [&](Result<std::span<const uint8_t>> bytes) {
    read.set_value(bytes ? test::as_text(*bytes) : "error: " + bytes.error().render());
  });
  holding.get_future().wait();
  files.stop();
  let_go.set_value();
  EXPECT_EQ(read.get_future().get(), "error: interrupted");
  EXPECT_EQ(read_sync(files, 0, 0, 10), "error: interrupted");
}

TEST(MountedFiles, ManyFilesReadAtOnceFromSeveralThreads) {
  ArchiveBuilder b;
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) {
    contents.push_back(test::random_bytes(i % 2 ? 5 * MiB + i : 30000 + i, 10 + i));
    if (i % 2) {
      add_large(b, "f" + std::to_string(i), contents.back());
    } else {
      b.add_file("f" + std::to_string(i), contents.back(), Codec::zstd);
    }
  }
  Mounted m(b, 3);
  std::vector<std::thread> readers;
  std::vector<std::string> read(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    readers.emplace_back([&, i] {
      read[i] = read_in_order(m.files, i, contents[i].size());
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(read[i] == contents[i]) << i;
}

}  // namespace
}  // namespace plom
