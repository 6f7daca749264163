// An archive read through a RangeSource: the same answers as the mapped file,
// in few fetches that carry many ranges each, and the source's failures in
// the messages.
#include "format/range_source.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "platform/units.h"
#include "read/extract.h"
#include "read/file_reader.h"
#include "read/listing.h"
#include "read_test_support.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::TempDir;

// Archive bytes in memory, like a server that tells no length with the ends
// it sends (or, told to, like one whose answers name it); counts the
// fetches, their ranges and the questions for the length, and fails every
// fetch once told to.
class CountingSource : public RangeSource {
 public:
  struct Counts {
    size_t fetches = 0;
    size_t ranges = 0;
    size_t length_asks = 0;
    uint64_t bytes = 0;  // fetched by fetch()
    const char* failure = nullptr;
    bool length_with_ends = false;
  };
  CountingSource(std::string bytes, Counts& counts) : bytes_(std::move(bytes)), counts_(counts) {}
  Result<SourceEnds> fetch_ends(uint64_t head, uint64_t tail) override {
    ++counts_.fetches;
    counts_.ranges += 2;
    if (counts_.failure != nullptr) return fail(ArchiveError(counts_.failure));
    SourceEnds ends;
    ends.head.append(bytes_.data(), std::min<size_t>(head, bytes_.size()));
    const size_t kept = std::min<size_t>(tail, bytes_.size());
    ends.tail.append(bytes_.data() + bytes_.size() - kept, kept);
    if (counts_.length_with_ends) ends.length = bytes_.size();
    return ends;
  }
  Result<uint64_t> length() override {
    ++counts_.length_asks;
    return uint64_t(bytes_.size());
  }
  Status fetch(std::span<const RangeRead> reads) override {
    ++counts_.fetches;
    if (counts_.failure != nullptr) return fail(ArchiveError(counts_.failure));
    for (const RangeRead& read : reads) {
      EXPECT_LE(read.offset + read.out.size(), bytes_.size());
      std::memcpy(read.out.data(), bytes_.data() + read.offset, read.out.size());
      ++counts_.ranges;
      counts_.bytes += read.out.size();
    }
    return {};
  }

 private:
  std::string bytes_;
  Counts& counts_;
};

// The same, each fetch started on its way on a thread of its own, as on a
// file system's event loop, while the caller goes on.
class TravellingSource : public CountingSource {
 public:
  using CountingSource::CountingSource;
  Status fetch(std::span<const RangeRead> reads) override {
    std::lock_guard lock(mutex_);
    return CountingSource::fetch(reads);
  }
  std::unique_ptr<PendingFetch> start(std::span<const RangeRead> reads) override {
    class OnItsWay : public PendingFetch {
     public:
      explicit OnItsWay(std::future<Status> coming) : coming_(std::move(coming)) {}
      ~OnItsWay() override {
        if (coming_.valid()) coming_.wait();
      }
      Status wait() override { return coming_.get(); }

     private:
      std::future<Status> coming_;
    };
    std::vector<RangeRead> copied(reads.begin(), reads.end());
    return std::make_unique<OnItsWay>(std::async(std::launch::async, [this, copied] { return fetch(copied); }));
  }

 private:
  std::mutex mutex_;
};

Result<MappedArchive> open_fetched(const ArchiveBuilder& builder, CountingSource::Counts& counts) {
  return MappedArchive::open(std::make_unique<CountingSource>(builder.bytes(), counts));
}

// Small files in a shared block, and a file of many blocks of its own.
ArchiveBuilder mixed(size_t small_files, size_t large_blocks) {
  ArchiveBuilder b;
  std::vector<std::pair<std::string, std::string>> small;
  for (size_t i = 0; i < small_files; ++i) {
    small.emplace_back("small/" + std::to_string(i),
                       "content of file " + std::to_string(i));
  }
  b.add_shared_block(small);
  std::vector<uint64_t> chunk_ids;
  std::string content;
  for (size_t i = 0; i < large_blocks; ++i) {
    const std::string piece = test::random_bytes(64 * KiB + i);
    content += piece;
    const uint64_t block = b.add_block(piece, i % 2 ? Codec::zstd : Codec::store);
    chunk_ids.push_back(b.add_chunk(block, 0, piece.size(), 0));
  }
  b.add_file_entry("large", content, chunk_ids);
  return b;
}

TEST(RangeSource, OpeningFetchesTheHeaderAndTheTailTogether) {
  // Not laid out as written: bytes between the backup envelope and the
  // footer.
  auto padded = [](size_t small_files) {
    ArchiveBuilder b = mixed(small_files, 2);
    const std::string bytes = b.bytes();
    b.footer = std::string(100, 'p') + bytes.substr(bytes.size() - FOOTER_SIZE);
    return b;
  };
  struct Case {
    const char* name;
    ArchiveBuilder builder;
    size_t fetches;  // a manifest larger than the tail needs a second
    bool tail_is_whole;  // else the length is asked for, unless it came with the ends
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than the tail", mixed(10, 0), 1, true});
  cases.push_back({"manifests in the tail", mixed(500, 2), 1, false});
  cases.push_back({"manifest beyond it", mixed(20000, 2), 2, false});
  cases.push_back({"padded, manifests in the tail", padded(500), 1, false});
  cases.push_back({"padded, manifest beyond it", padded(20000), 2, false});
  for (const Case& c : cases) {
    for (bool length_with_ends : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (length_with_ends ? ", length with the ends" : ""));
      CountingSource::Counts counts;
      counts.length_with_ends = length_with_ends;
      auto archive = open_fetched(c.builder, counts);
      ASSERT_TRUE(archive) << archive.error().render();
      EXPECT_EQ(counts.fetches, c.fetches);
      EXPECT_EQ(counts.length_asks, c.tail_is_whole || length_with_ends ? 0u : 1u);
      EXPECT_EQ(archive->bytes().size(), c.builder.bytes().size());
      EXPECT_EQ(archive->manifest().files.size(), c.builder.files.size());
    }
  }
}

TEST(RangeSource, ReadsGiveWhatTheMappedFileGivesInFewFetches) {
  TempDir dir;
  const ArchiveBuilder builder = mixed(50, 40);
  const MappedArchive mapped = test::open_built(builder, dir);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    CountingSource::Counts counts;
    auto fetched = open_fetched(builder, counts);
    ASSERT_TRUE(fetched);
    for (const char* path : {"small/7", "large"}) {
      BlockCache mapped_cache(0), fetched_cache(0);
      ByteBuffer expected, got;
      ASSERT_TRUE(test::read_path(mapped, path, mapped_cache, expected));
      const size_t before = counts.fetches;
      BlocksRead blocks;
      ASSERT_TRUE(test::read_path(*fetched, path, fetched_cache, got, {threads}, &blocks));
      EXPECT_EQ(test::as_text(got.span()), test::as_text(expected.span()));
      // A small file: its block with its prefix; a few mebibytes of
      // blocks: all of them at once.
      EXPECT_EQ(counts.fetches - before, 1u) << path;
    }
    // Streamed, the blocks come as the reader plans them, several per fetch.
    BlockCache cache(0);
    auto reader = FileReader::open(*fetched, "large", cache, {threads});
    ASSERT_TRUE(reader);
    const size_t before = counts.fetches;
    std::vector<uint8_t> piece(100 * KiB);
    uint64_t total = 0;
    for (;;) {
      auto n = (*reader)->read(piece);
      ASSERT_TRUE(n) << n.error().render();
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, (*reader)->size());
    EXPECT_LT(counts.fetches - before, 40u);
  }
}

TEST(RangeSource, AnExtractionFetchesItsBlocksAheadInOneLongRange) {
  // Small files, and one large enough to be streamed in its turn.
  const ArchiveBuilder builder = mixed(300, 80);
  ASSERT_LT(builder.bytes().size(), JoinLimits{}.longest);
  TempDir dir;
  BlockCache mapped_cache(0);
  ASSERT_TRUE(extract_all(test::open_built(builder, dir), dir / "mapped", mapped_cache, {1}));
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    CountingSource::Counts counts;
    auto fetched = MappedArchive::open(std::make_unique<TravellingSource>(builder.bytes(), counts));
    ASSERT_TRUE(fetched);
    const size_t opened = counts.fetches;
    const std::string out = dir / ("fetched-" + std::to_string(threads));
    BlockCache cache(0);
    Status extracted = extract_all(*fetched, out, cache, {threads});
    ASSERT_TRUE(extracted) << extracted.error().render();
    EXPECT_EQ(counts.fetches - opened, 1u);
    for (const FileEntry& file : builder.files) {
      EXPECT_EQ(test::read_whole_file(out + "/" + std::string(file.path())), test::read_whole_file(dir / ("mapped/" + std::string(file.path()))))
          << file.path();
    }
  }
}

TEST(RangeSource, AReadFetchesAheadNoMoreThanItsDecodingMayCost) {
  // A few bytes from each of many large stored blocks: fetched where the
  // chunks lie, beyond what the plan asks for ahead.
  ArchiveBuilder b;
  std::vector<uint64_t> chunk_ids;
  std::string content;
  const std::string block(1 * MiB, 'b');
  for (int i = 0; i < 100; ++i) {
    chunk_ids.push_back(b.add_chunk(b.add_block(block), 1000, 10, 0));
    content += block.substr(1000, 10);
  }
  b.add_file_entry("f", content, chunk_ids);
  CountingSource::Counts counts;
  auto archive = open_fetched(b, counts);
  ASSERT_TRUE(archive);
  BlockCache cache(0);
  EXPECT_EQ(test::read_or_error(*archive, "f", cache), content);
  EXPECT_LE(counts.bytes, FilePlan::WHOLE_READ_ANNOUNCED_BYTES + TRUSTED_BLOCK_SIZE + (1 * MiB));
}

TEST(RangeSource, FailuresOfTheSourceNameWhatCouldNotBeRead) {
  CountingSource::Counts counts;
  counts.failure = "connection refused";
  auto refused = open_fetched(mixed(3, 1), counts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "Failed to read archive: connection refused");

  counts.failure = nullptr;
  auto archive = open_fetched(mixed(3, 2), counts);
  ASSERT_TRUE(archive);
  counts.failure = "timed out";
  BlockCache cache(0);
  EXPECT_EQ(test::read_or_error(*archive, "large", cache),
            "error: Block 1 could not be read: timed out");
}

// Everything a reader gets from an opened archive, or the error opening gave.
std::string answers(const Result<MappedArchive>& opened) {
  if (!opened) return "error: " + opened.error().render();
  std::string text = std::to_string(opened->bytes().size()) + " bytes\n";
  BlockCache cache(0);
  for (const FileListing& file : list_files(*opened)) {
    text += std::string(file.path) + " " + std::to_string(file.size) + " " + hex_encode(file.sha256) + ": " +
            test::read_or_error(*opened, file.path, cache) + "\n";
  }
  return text;
}

TEST(RangeSource, ALengthThatTheLayoutSuggestsIsNotTakenForTheArchives) {
  // Bytes that no longer end where their layout says: the tail still shows
  // a sound layout, and only the archive's real length tells them apart.
  const std::string intact = mixed(5, 2).bytes();
  ASSERT_GT(intact.size(), OPENING_TAIL_SIZE + HEADER_SIZE);
  const std::string footer = intact.substr(intact.size() - FOOTER_SIZE);
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto edited = [&](const std::function<void(std::string&)>& edit) {
    std::string bytes = intact;
    edit(bytes);
    return bytes;
  };
  const std::vector<Case> cases = {
      {"one byte more in the data region", edited([](std::string& b) { b.insert(100, 1, 'x'); })},
      {"one byte missing from it", edited([](std::string& b) { b.erase(100, 1); })},
      {"a block's worth missing", edited([](std::string& b) { b.erase(200, 40000); })},
      {"extra bytes in it", edited([](std::string& b) { b.insert(100, 5000, 'x'); })},
      {"the tail again after the footer",
       edited([](std::string& b) { b += b.substr(b.size() - OPENING_TAIL_SIZE); })},
      {"a footer copy after the footer", edited([&](std::string& b) { b += footer; })},
      {"the footer a byte late", edited([](std::string& b) { b.insert(b.size() - FOOTER_SIZE, 1, '\0'); })},
      {"intact", intact},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "edited.plom";
    test::write_file(path, c.bytes);
    CountingSource::Counts counts;
    EXPECT_EQ(answers(MappedArchive::open(std::make_unique<CountingSource>(c.bytes, counts))),
              answers(MappedArchive::open(path)));
  }
}

TEST(RangeSource, DamagedArchivesFailAsMappedOnes) {
  // Each check of opening sees the same bytes through either route.
  std::vector<std::pair<const char*, std::function<void(ArchiveBuilder&)>>> damage = {
      {"footer", [](ArchiveBuilder& b) { b.footer = std::string(40, 'x'); }},
      {"offset", [](ArchiveBuilder& b) { b.header_manifest_offset = ~uint64_t(0) - 2; }},
      {"length", [](ArchiveBuilder& b) { b.envelope_length = 0; }},
      {"body", [](ArchiveBuilder& b) { b.envelope = std::string("\x01garbage"); }},
      {"block", [](ArchiveBuilder& b) { b.blocks[1].offset += 1 * GiB; }},
  };
  TempDir dir;
  for (auto& [name, apply] : damage) {
    SCOPED_TRACE(name);
    ArchiveBuilder builder = mixed(3, 2);
    apply(builder);
    auto mapped = MappedArchive::open(builder.write(dir / (std::string(name) + ".plom")));
    CountingSource::Counts counts;
    auto fetched = open_fetched(builder, counts);
    ASSERT_EQ(bool(mapped), bool(fetched));
    if (!mapped) {
      EXPECT_EQ(fetched.error().render(), mapped.error().render());
      continue;
    }
    BlockCache mapped_cache(0), fetched_cache(0);
    EXPECT_EQ(test::read_or_error(*fetched, "large", fetched_cache),
              test::read_or_error(*mapped, "large", mapped_cache));
  }
}

#ifndef _WIN32
// Every holder of the bytes renews them before its first read in a forked
// child: only the first renewal there forgets what the parent held; another
// one, or one in the process that fetched them, keeps what readers there
// hold.
TEST(RangeSource, HeldBytesAreRenewedOnceInAForkedChild) {
  const std::string stored(64 * KiB, 'x');
  CountingSource::Counts counts;
  ArchiveBytes bytes(std::make_unique<CountingSource>(stored, counts), stored.size());
  // What a process fetched, whether a read then fetches again.
  auto held_bytes_serve_a_read = [&] {
    ByteBuffer fetched;
    fetched.resize(stored.size());
    bytes.hold(0, std::move(fetched));
    bytes.renew_after_fork();
    uint8_t out[16];
    const size_t before = counts.fetches;
    return bytes.read(100, out) && counts.fetches == before;
  };
  EXPECT_TRUE(held_bytes_serve_a_read());
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    uint8_t out[16];
    bytes.renew_after_fork();
    const bool forgotten = bytes.read(100, out) && counts.fetches == 1;
    _exit(forgotten && held_bytes_serve_a_read() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
}  // namespace plom
