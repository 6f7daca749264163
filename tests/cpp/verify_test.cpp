// Verification reads every stored file as a read would and names each one
// that fails, whatever the damage and on every thread count.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "platform/units.h"
#include "read/verify.h"
#include "read_test_support.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::TempDir;

// Three shared blocks of small files, then a large file streamed across
// blocks of both codecs (more than the size above which files are streamed).
ArchiveBuilder archive_of_small_and_large_files() {
  // The damage cases address this archive by position: files 0 to 11 are the small ones, 12 is
  // large.bin and 13 is after.txt, while blocks 0 to 2 are shared and 3 to 8 hold large.bin.
  // Adding or moving anything here shifts those numbers.
  ArchiveBuilder b;
  for (int group = 0; group < 3; ++group) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 4; ++i) {
      files.emplace_back("g" + std::to_string(group) + "/f" + std::to_string(i),
                         "content of file " + std::to_string(group * 4 + i));
    }
    b.add_shared_block(files);
  }
  const std::string large = test::random_bytes(5 * MiB + 123, 3);
  std::vector<uint64_t> chunk_ids;
  // 5 MiB + 123 bytes make six pieces: five of 1 MiB and a last one of 123 bytes.
  for (size_t at = 0; at < large.size(); at += MiB) {
    const std::string piece = large.substr(at, MiB);
    // Pieces 0, 2 and 4 are stored and 1, 3 and 5 compressed, so reading the file changes codec at
    // each block boundary.
    const uint64_t block = b.add_block(piece, chunk_ids.size() % 2 ? Codec::zstd : Codec::store);
    // The file's entry is added only after its chunks, so b.files.size() is already the position
    // it will get, 12.
    chunk_ids.push_back(b.add_chunk(block, 0, piece.size(), b.files.size()));
  }
  b.add_file_entry("large.bin", large, chunk_ids);
  b.add_file("after.txt", "the file after the large one");
  return b;
}

// One way to damage the archive and what verification must then report. The damage is done to the
// builder, before the archive is written and opened.
struct VerifyCase {
  const char* name;
  std::function<void(ArchiveBuilder&)> damage;
  std::vector<std::string> failing;  // in storage order
  // Compared as a prefix, so a case can stop at "expected " and leave the digests out.
  const char* first_error;           // of the first failing file, rendered
};

// Positions follow from the builder: files[5] is g1/f1 because 5 = 1 * 4 + 1. payloads[5] is the
// third block of large.bin, which is stored uncompressed, so its flipped byte shows up as a hash
// mismatch and not as a decompression error. The chunks of large.bin are 12 to 17, and 999 takes
// the place of 14.
const VerifyCase VERIFY_CASES[] = {
    {"intact", [](ArchiveBuilder&) {}, {}, ""},
    {"one member's digest", [](ArchiveBuilder& b) { b.files[5].sha256 = Sha256Digest{}; }, {"g1/f1"},
     "Hash mismatch for g1/f1: expected "},
    {"a byte of a shared block",
     [](ArchiveBuilder& b) { b.payloads[1][b.payloads[1].size() / 2] ^= 0x55; },
     {"g1/f0", "g1/f1", "g1/f2", "g1/f3"},
     ""},
    {"a block that is not zstd, shared by four",
     [](ArchiveBuilder& b) { b.payloads[2].assign(b.payloads[2].size(), 'x'); },
     {"g2/f0", "g2/f1", "g2/f2", "g2/f3"},
     "Failed to decompress block"},
    {"a byte of a large file's block",
     [](ArchiveBuilder& b) { b.payloads[5][1000] ^= 1; },
     {"large.bin"},
     "Hash mismatch for large.bin: expected "},
    {"a chunk missing from a large file",
     [](ArchiveBuilder& b) { b.files[12].chunk_ids = {12, 13, 999, 15, 16, 17}; },
     {"large.bin"},
     "Chunk 999 not found"},
    {"small and large together",
     [](ArchiveBuilder& b) {
       // The first small file, the streamed file and the one stored after it fail together, so the
       // report must put failures of both kinds into one storage order.
       b.files[0].sha256 = Sha256Digest{};
       b.files[12].sha256 = Sha256Digest{};
       b.files[13].sha256 = Sha256Digest{};
     },
     {"g0/f0", "large.bin", "after.txt"},
     "Hash mismatch for g0/f0: expected "},
};

class VerifyTest : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, NamesEveryFileThatFailsAndNoOther) {
  const VerifyCase& c = GetParam();
  ArchiveBuilder builder = archive_of_small_and_large_files();
  c.damage(builder);
  TempDir dir;
  MappedArchive archive = test::open_built(builder, dir);
  for (const RunOptions& run : test::every_run()) {
    SCOPED_TRACE(run.threads);
    // A new cache for each run, so no block decoded by an earlier run can stand in for reading it
    // again.
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    auto failures = verify_files(archive, cache, run);
    // Damaged files are entries in a successful result; an error here would mean that the
    // verification itself did not finish.
    ASSERT_TRUE(failures) << failures.error().render();
    std::vector<std::string> failing;
    for (const FileFailure& failure : *failures) {
      failing.emplace_back(archive.manifest().files[failure.position].path());
    }
    // Comparing the vectors checks the order too, which must not depend on the thread that found a
    // failure first.
    EXPECT_EQ(failing, c.failing);
    if (!failures->empty()) {
      EXPECT_TRUE(failures->front().error.render().starts_with(c.first_error)) << failures->front().error.render();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, VerifyTest, testing::ValuesIn(VERIFY_CASES),
                         [](const testing::TestParamInfo<VerifyCase>& info) {
                           std::string name;
                           // gtest accepts only letters, digits and underscores here, so "one
                           // member's digest" becomes one_member_s_digest. Case names must still
                           // differ after this replacement.
                           for (char c : std::string(info.param.name)) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// Checks that progress never goes backwards, keeps the latest report for the test to inspect, and
// asks for a stop once its allowance of calls is used up.
class Recorder : public ProgressObserver {
 public:
  explicit Recorder(int calls_allowed) : calls_left_(calls_allowed) {}
  bool keep_going(const Progress& progress) override {
    EXPECT_GE(progress.files_done, last.files_done);
    EXPECT_GE(progress.bytes_done, last.bytes_done);
    last = progress;
    // The test comes before the decrement: an allowance of 0 stops at the first call, and one of 3
    // lets three calls pass and stops at the fourth.
    return calls_left_-- > 0;
  }
  Progress last;

 private:
  int calls_left_;
};

TEST(Verify, TellsItsOwnProgressToTheEndAndStopsWhenAsked) {
  TempDir dir;
  MappedArchive archive = test::open_built(archive_of_small_and_large_files(), dir);
  uint64_t total_bytes = 0;
  for (const FileEntry& file : archive.manifest().files) total_bytes += file.size;
  constexpr int UNLIMITED = std::numeric_limits<int>::max();
  for (int calls : {UNLIMITED, 0, 3}) {
    // every_run copies this object's address into the run options, so it must outlive the inner
    // loop and is reset by assignment instead of being created anew for each run.
    Recorder recorder(calls);
    for (const RunOptions& run : test::every_run(&recorder)) {
      SCOPED_TRACE(testing::Message() << calls << " calls, " << run.threads << " threads");
      recorder = Recorder(calls);
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      auto failures = verify_files(archive, cache, run);
      // A stopped verification must return an error and no partial list, which a caller could take
      // for a complete one.
      if (calls != UNLIMITED) {
        ASSERT_FALSE(failures);
        EXPECT_EQ(failures.error().render(), "interrupted");
        continue;
      }
      ASSERT_TRUE(failures);
      EXPECT_TRUE(failures->empty());
      EXPECT_EQ(recorder.last.files_total, archive.manifest().files.size());
      // The last report must be the finished state, so a caller showing progress ends at the full
      // count of files and bytes.
      EXPECT_EQ(recorder.last.files_done, recorder.last.files_total);
      EXPECT_EQ(recorder.last.bytes_total, total_bytes);
      EXPECT_EQ(recorder.last.bytes_done, total_bytes);
    }
  }
}

}  // namespace
}  // namespace plom
