// Reads on several threads give what one thread gives: the same content,
// the same first error, the same files on disk; and one archive serves
// readers on many threads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "platform/units.h"
#include "read/batch_read.h"
#include "read/extract.h"
#include "read_test_support.h"

namespace plom {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::TempDir;

using test::every_run;
// Raw size of a full block in the multi-block files built here, so block counts follow from the
// content's length: 40 * PIECE + 123 bytes make 41 blocks, the last holding 123 bytes.
constexpr size_t PIECE = 64 * KiB;

// A file of `pieces` blocks alternating between the codecs, each block its
// own chunk, as pack cuts large files.
void add_multi_block_file(ArchiveBuilder& b, const std::string& path, const std::string& content) {
  std::vector<uint64_t> chunk_ids;
  for (size_t at = 0; at < content.size(); at += PIECE) {
    const std::string piece = content.substr(at, PIECE);
    // The number of chunks made so far picks the codec: pieces 0, 2 and 4 are zstd, pieces 1, 3
    // and 5 are stored raw. Tests that damage a payload by its index count on this.
    const uint64_t block = b.add_block(piece, chunk_ids.size() % 2 ? Codec::store : Codec::zstd);
    // The entry is added after its chunks, so its file id is taken in advance as the present
    // number of files; nothing may add another entry in between.
    chunk_ids.push_back(b.add_chunk(block, 0, piece.size(), b.files.size()));
  }
  b.add_file_entry(path, content, chunk_ids);
}

// Lets a test cut a read short after a set number of progress calls and look at the last progress
// reported. Neither member is guarded, so keep_going must not run on two threads at once.
class Stopper : public ProgressObserver {
 public:
  explicit Stopper(int calls_allowed) : calls_left_(calls_allowed) {}
  bool keep_going(const Progress& progress) override {
    last = progress;
    // The count is tested before it is lowered: Stopper(3) answers true three times and false from
    // the fourth call on, Stopper(0) false at once.
    return calls_left_-- > 0;
  }
  Progress last;

 private:
  int calls_left_;
};

// Turns either result into one string, the content or "error: " and the rendered error, so that
// runs compare with a single EXPECT_EQ. The cache is new for each call, so no run profits from
// blocks an earlier one decoded.
std::string read_with(const MappedArchive& archive, const std::string& path, const RunOptions& run) {
  BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
  std::string out;
  Status read = test::read_path(archive, path, cache,
                                ContentAllocator([&out](uint64_t length) {
                                  out.resize(length);
                                  return reinterpret_cast<uint8_t*>(out.data());
                                }),
                                run);
  return read ? out : "error: " + read.error().render();
}

TEST(ParallelGet, SameContentOrFirstErrorForEveryThreadCount) {
  const std::string content = test::random_bytes(40 * PIECE + 123);
  struct Damage {
    const char* name;
    std::function<void(ArchiveBuilder&)> apply;
    std::string expected;
  };
  const std::vector<Damage> damages = {
      {"intact", [](ArchiveBuilder&) {}, content},
      {"two bad chunks: the earlier is reported",
       [](ArchiveBuilder& b) {
         // Chunk 30 now asks for 65537 bytes of a 65536-byte block. A thread may come to it before
         // block 4, an even piece and hence zstd, has failed, yet the error of block 4 has to be
         // the one reported.
         b.chunks[30].length += 1;
         b.payloads[4] = "not zstd";
       },
       "error: Failed to decompress block: Unknown frame descriptor"},
      {"a missing block late", [](ArchiveBuilder& b) { b.chunks[39].block_id = 999; },
       "error: Block 999 not found"},
      {"flipped byte", [](ArchiveBuilder& b) { b.payloads[3][7] ^= 1; }, ""},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    ArchiveBuilder builder;
    add_multi_block_file(builder, "big", content);
    damage.apply(builder);
    MappedArchive archive = test::open_built(builder, dir);
    const std::string sequential = read_with(archive, "big", {1});
    // An empty text leaves the wording of the error open; the runs are then compared with each
    // other alone.
    if (!damage.expected.empty()) {
      EXPECT_EQ(sequential, damage.expected);
    }
    for (const RunOptions& run : every_run()) {
      EXPECT_EQ(read_with(archive, "big", run), sequential) << run.threads << " threads";
    }
  }
}

TEST(ParallelGet, StopsWhenTheObserverSaysSo) {
  TempDir dir;
  ArchiveBuilder builder;
  add_multi_block_file(builder, "big", test::random_bytes(40 * PIECE));
  MappedArchive archive = test::open_built(builder, dir);
  // The runs point at this one object, so assigning a new Stopper to it in the loop resets the
  // count for the next run without touching the pointer.
  Stopper stopper(0);
  for (RunOptions run : every_run(&stopper)) {
    SCOPED_TRACE(run.threads);
    stopper = Stopper(3);
    EXPECT_EQ(read_with(archive, "big", run), "error: interrupted");
    EXPECT_EQ(stopper.last.bytes_total, 40 * PIECE);
    EXPECT_LT(stopper.last.bytes_done, 40 * PIECE);
  }
}

// Twenty small files in shared blocks, a damaged one early, good ones after
// it, and a path written twice.
ArchiveBuilder archive_with_early_damage() {
  // Entries 0 to 19 lie in four blocks of five, then comes entry 20, a second d0/f1 in five blocks
  // of its own. By path there are thus 20 files, by entry 21, and the tests count on both numbers.
  ArchiveBuilder b;
  for (int group = 0; group < 4; ++group) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 5; ++i) {
      const int n = group * 5 + i;
      files.emplace_back("d" + std::to_string(group) + "/f" + std::to_string(n),
                         "content " + std::to_string(n));
    }
    b.add_shared_block(files);
  }
  add_multi_block_file(b, "d0/f1", test::random_bytes(5 * PIECE, 7));  // replaces the earlier d0/f1
  // Entry 7 is d1/f7 (group 1, i = 2). Its digest no longer fits its content, so its hash check
  // fails; tests that want an intact archive put the digest of "content 7" back.
  b.files[7].sha256 = Sha256Digest{};
  return b;
}

// Maps the path of each regular file below root to its content. Paths are relative with "/" as
// separator, and the map sorts them, so two extractions compare equal whatever order the directory
// is walked in. A missing root gives an empty map, where the iterator would throw.
std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) {
      found[fs::relative(item.path(), root).generic_string()] = test::read_whole_file(item.path().string());
    }
  }
  return found;
}

TEST(ParallelExtract, SameErrorAndSameFilesForEveryThreadCount) {
  TempDir dir;
  ArchiveBuilder damaged = archive_with_early_damage();
  ArchiveBuilder intact = archive_with_early_damage();
  intact.files[7].sha256 = sha256(test::as_bytes("content 7"));
  // The order matters, as both archives extract into the same out directories. The damaged one
  // comes first, while they are new, so its count of 7 holds; the intact one then writes over
  // those files and brings the total to 20.
  for (const ArchiveBuilder* builder : {&damaged, &intact}) {
    MappedArchive archive =
        test::open_built(*builder, dir, builder == &damaged ? "damaged.plom" : "intact.plom");
    std::string sequential_error;
    std::map<std::string, std::string> sequential_files;
    const std::vector<RunOptions> runs = every_run();
    for (size_t r = 0; r < runs.size(); ++r) {
      SCOPED_TRACE(r);
      const std::string out = dir / ("out" + std::to_string(r));
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      Status extracted = extract_all(archive, out, cache, runs[r]);
      const std::string error = extracted ? "" : extracted.error().render();
      if (r == 0) {
        sequential_error = error;
        sequential_files = files_below(out);
        if (builder == &damaged) {
          EXPECT_EQ(error.substr(0, 25), "Hash mismatch for d1/f7: ");
          EXPECT_EQ(sequential_files.size(), 7u);  // d0/f0..f4, d1/f5, d1/f6
        } else {
          EXPECT_EQ(error, "");
          EXPECT_EQ(sequential_files.size(), 20u);
          EXPECT_EQ(sequential_files["d0/f1"], test::random_bytes(5 * PIECE, 7));
        }
      }
      EXPECT_EQ(error, sequential_error);
      EXPECT_EQ(files_below(out), sequential_files);
    }
  }
}

// Three hundred small files in ten directories, in shared blocks of ten:
// batches enough for workers to write far past an early failure.
ArchiveBuilder many_small_files() {
  ArchiveBuilder b;
  for (int group = 0; group < 30; ++group) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int n = group * 10; n < group * 10 + 10; ++n) {
      // n runs on across the groups, so it is also the entry's index. Three blocks of ten fill a
      // directory: n = 150 gives d5/f150 and n = 290 gives d9/f290.
      files.emplace_back("d" + std::to_string(n / 30) + "/f" + std::to_string(n), "content " + std::to_string(n));
    }
    b.add_shared_block(files);
  }
  return b;
}

// Damaged archives, each extracted over a directory holding one file of its
// own at an entry's name: one thread's error and files, explicitly, and the
// same on every thread count.
TEST(ParallelExtract, DamagedArchivesGiveTheSameErrorAndFilesOnEveryThreadCount) {
  const Sha256Digest bad_digest{};
  struct Case {
    std::string name;
    std::function<void(ArchiveBuilder&)> damage;
    std::string error_start;  // empty: no error
    // Counts the d0/f4 put there before extraction. With entry 3 bad, f0 to f2 are written and the
    // old f4 remains, which makes 4; with entry 290 bad, f0 to f289 are written, f4 among them,
    // which makes 290.
    size_t files_on_disk;
    std::map<std::string, std::string> expected;  // some files' content
  };
  // In the last case d3/f100 has been written as a file by the time entry 300 needs a directory of
  // that name, so all 300 small files are on disk when it fails.
  const std::vector<Case> cases = {
      {"first bad entry early", [&](ArchiveBuilder& b) { b.files[3].sha256 = bad_digest; },
       "Hash mismatch for d0/f3: ", 4, {{"d0/f2", "content 2"}, {"d0/f4", "left alone"}}},
      {"first bad entry late", [&](ArchiveBuilder& b) { b.files[290].sha256 = bad_digest; },
       "Hash mismatch for d9/f290: ", 290, {{"d0/f4", "content 4"}, {"d9/f289", "content 289"}}},
      {"a path written twice", [](ArchiveBuilder& b) { b.add_file("d0/f4", "later"); },
       "", 300, {{"d0/f4", "later"}}},
      // A path is read as its last entry, so the earlier entry fails already.
      {"the later of two damaged", [&](ArchiveBuilder& b) { b.add_file("d0/f4", "later").sha256 = bad_digest; },
       "Hash mismatch for d0/f4: ", 5, {{"d0/f3", "content 3"}, {"d0/f4", "left alone"}}},
      {"an unsafe path", [](ArchiveBuilder& b) { b.set_path(150, "../f150"); },
       "Refusing to extract unsafe path: ../f150", 150, {{"d4/f149", "content 149"}}},
      {"a file where a later entry needs a directory", [](ArchiveBuilder& b) { b.add_file("d3/f100/inner", "x"); },
       "Failed to create directory: ", 300, {{"d3/f100", "content 100"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ArchiveBuilder builder = many_small_files();
    c.damage(builder);
    MappedArchive archive = test::open_built(builder, dir);
    std::string sequential_error;
    std::map<std::string, std::string> sequential_files;
    const std::vector<RunOptions> runs = every_run();
    for (size_t r = 0; r < runs.size(); ++r) {
      SCOPED_TRACE(r);
      const std::string out = dir / ("out" + std::to_string(r));
      // Written before extraction so that its content tells whether entry 4 took effect: "left
      // alone" means that nothing past the first failure shows on disk, even if a worker had gone
      // further.
      test::write_file(out + "/d0/f4", "left alone");
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      Status extracted = extract_all(archive, out, cache, runs[r]);
      const std::string error = extracted ? "" : extracted.error().render();
      const auto files = files_below(out);
      if (r == 0) {
        sequential_error = error;
        sequential_files = files;
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
        // With an empty error_start the comparison above holds for any error text, so this line is
        // what demands success in that case.
        EXPECT_EQ(error.empty(), c.error_start.empty());
        EXPECT_EQ(files.size(), c.files_on_disk);
        for (const auto& [path, content] : c.expected) EXPECT_EQ(files.at(path), content) << path;
      }
      EXPECT_EQ(error, sequential_error);
      EXPECT_EQ(files, sequential_files);
    }
  }
}

TEST(ParallelExtract, InterruptedLeavesOnlyWholeFiles) {
  TempDir dir;
  ArchiveBuilder builder = archive_with_early_damage();
  builder.files[7].sha256 = sha256(test::as_bytes("content 7"));
  MappedArchive archive = test::open_built(builder, dir);
  Stopper stopper(0);
  const std::vector<RunOptions> runs = every_run(&stopper);
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(r);
    const std::string out = dir / ("out" + std::to_string(r));
    stopper = Stopper(4);
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    Status extracted = extract_all(archive, out, cache, runs[r]);
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error().kind(), ErrorKind::interrupted);
    const auto written = files_below(out);
    EXPECT_LT(written.size(), 20u);
    // The total counts entries, so both d0/f1 entries are in it, while 20 distinct files are the
    // most that can be on disk.
    EXPECT_EQ(stopper.last.files_total, 21u);
    for (const auto& [path, content] : written) {
      // A file on disk must be complete. The expected text comes from the name: in d2/f13 the
      // first "f" is at index 3, and what follows it gives "content 13". d0/f1 must hold the later
      // entry's bytes.
      const std::string expected = path == "d0/f1" ? test::random_bytes(5 * PIECE, 7)
                                                   : "content " + path.substr(path.find('f') + 1);
      EXPECT_EQ(content, expected) << path;
    }
  }
}

// Many threads read every file of one archive through one cache, small
// enough that blocks come and go while others use them.
TEST(ConcurrentReads, OneArchiveManyReaders) {
  TempDir dir;
  ArchiveBuilder builder = archive_with_early_damage();
  builder.files[7].sha256 = sha256(test::as_bytes("content 7"));
  const std::string big = test::random_bytes(12 * PIECE, 3);
  add_multi_block_file(builder, "big", big);
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache cache(2 * PIECE);

  // One slot per thread, sized before the threads start, so each writes its own string without a
  // lock. The main thread looks at them after the joins.
  std::vector<std::string> failures(4);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives them, since they are joined below.
    readers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (const FileEntry& entry : archive.manifest().files) {
          const std::string_view path = entry.path();
          // Reading goes by path, so both d0/f1 entries in the manifest yield the later one's
          // content.
          const std::string expected = path == "big"     ? big
                                       : path == "d0/f1" ? test::random_bytes(5 * PIECE, 7)
                                       : "content " + std::string(path.substr(path.find('f') + 1));
          ByteBuffer out;
          std::string got;
          // Even threads use read_or_error, odd ones a read that itself runs on two threads, so
          // both kinds share the cache at the same time.
          if (t % 2 == 0) {
            got = test::read_or_error(archive, path, cache);
          } else {
            got.clear();
            Status read = test::read_path(archive, path, cache,
                                          ContentAllocator([&got](uint64_t length) {
                                            got.resize(length);
                                            return reinterpret_cast<uint8_t*>(got.data());
                                          }),
                                          {2, nullptr});
            if (!read) got = "error: " + read.error().render();
          }
          if (got != expected) failures[t] = path;
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace plom

namespace plom {
namespace {

// Each file's outcome as read_file alone gives it, in storage order.
std::vector<std::string> outcomes_one_by_one(const MappedArchive& archive) {
  std::vector<std::string> outcomes;
  // Works by entry rather than by path, so the first d0/f1 gives "content 1", and the damaged
  // entry 7 gives its error text.
  for (const FileEntry& entry : archive.manifest().files) {
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    ByteBuffer content;
    Status read = read_file(archive, entry, cache, content);
    outcomes.push_back(read ? std::string(content.span().begin(), content.span().end())
                            : "error: " + read.error().render());
  }
  return outcomes;
}

TEST(BatchRead, SameOutcomesAsOneByOneDecodingEachBlockOnce) {
  TempDir dir;
  MappedArchive archive = test::open_built(archive_with_early_damage(), dir);
  std::vector<const FileEntry*> asked;
  // Inserting at the front reverses the manifest order, and the next line asks for the last file a
  // second time; storage_order has to sort them and drop the repeat, leaving 21 positions.
  for (const FileEntry& entry : archive.manifest().files) asked.insert(asked.begin(), &entry);
  asked.push_back(asked.front());
  const std::vector<size_t> positions = storage_order(archive, asked);
  ASSERT_EQ(positions.size(), archive.manifest().files.size());
  const std::vector<std::string> expected = outcomes_one_by_one(archive);
  for (const RunOptions& run : every_run()) {
    SCOPED_TRACE(run.threads);
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    std::vector<std::string> outcomes;
    Status read = read_files(archive, positions, cache, run, [&](size_t index, FileOutcome& outcome) {
      EXPECT_EQ(index, outcomes.size());
      outcomes.push_back(outcome.status ? std::string(outcome.content.span().begin(), outcome.content.span().end())
                                        : "error: " + outcome.status.error().render());
      return Result<bool>(true);
    });
    // The failed hash of entry 7 is that file's own outcome and does not fail the batch.
    ASSERT_TRUE(read);
    EXPECT_EQ(outcomes, expected);
    // Files of one block must be served from a single decoding although the cache keeps just the
    // last block: four shared blocks and five of the large d0/f1 make nine.
    EXPECT_EQ(cache.decodes(), archive.manifest().blocks.size());
  }
}

TEST(BatchRead, StopsWhereTheTakerSaysSo) {
  TempDir dir;
  MappedArchive archive = test::open_built(archive_with_early_damage(), dir);
  std::vector<size_t> positions(archive.manifest().files.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  Stopper stopper(0);
  for (RunOptions run : every_run(&stopper)) {
    SCOPED_TRACE(run.threads);
    stopper = Stopper(1000);
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    size_t taken = 0;
    Status read = read_files(archive, positions, cache, run, [&](size_t, FileOutcome&) {
      // Answers true for the first two files and false for the third, which ends the batch. A
      // taker that stops is no error, so the status stays ok; an observer that stops gives
      // "interrupted", as checked below.
      return Result<bool>(++taken < 3);
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(taken, 3u);
    stopper = Stopper(0);
    read = read_files(archive, positions, cache, run, [&](size_t, FileOutcome&) { return Result<bool>(true); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().render(), "interrupted");
  }
}

TEST(BatchRead, RunsEndAtAMebibyteOfContentAndDecodingOr64Files) {
  struct Case {
    const char* name;
    std::function<void(ArchiveBuilder&)> build;
    // The first position of each run, then the number of files as the end of the last one.
    std::vector<size_t> starts;
  };
  const Case cases[] = {
      {"small files sharing one block",
       [](ArchiveBuilder& b) {
         std::vector<std::pair<std::string, std::string>> files;
         for (int i = 0; i < 200; ++i) files.emplace_back("f" + std::to_string(i), "content");
         b.add_shared_block(files);
       },
       {0, 64, 128, 192, 200}},
      {"each a slice of a block of 100 KiB of its own: a run ends at 11 blocks decoded",
       [](ArchiveBuilder& b) {
         for (int i = 0; i < 20; ++i) {
           const std::string block = test::random_bytes(100 * KiB, i);
           // The chunk covers 100 bytes of a 100 KiB block, so the cost lies in decoding, not in
           // content: ten blocks come to 1000 KiB, below the limit of 1024, and the eleventh goes
           // past it.
           const uint64_t chunk = b.add_chunk(b.add_block(block), 0, 100, b.files.size());
           b.add_file_entry("f" + std::to_string(i), block.substr(0, 100), {chunk});
         }
       },
       {0, 11, 20}},
      {"content of 300 KiB a file", [](ArchiveBuilder& b) {
         for (int i = 0; i < 8; ++i) b.add_file("f" + std::to_string(i), test::random_bytes(300 * KiB, i));
       },
       {0, 2, 4, 6, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ArchiveBuilder builder;
    c.build(builder);
    MappedArchive archive = test::open_built(builder, dir);
    std::vector<size_t> positions(archive.manifest().files.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    // Content and decoded bytes are added up: a file of 300 KiB in its own block counts 600, so
    // the second one passes 1024 KiB and runs start at 0, 2, 4. The 200 tiny files stay far below
    // that and are cut by the limit of 64 files.
    EXPECT_EQ(read_runs(archive, positions), c.starts);
  }
}

TEST(BatchRead, ReadsALargeFileAsGetDoesStoppingBetweenItsBlocks) {
  TempDir dir;
  ArchiveBuilder builder;
  builder.add_shared_block({{"small", "content"}});
  add_multi_block_file(builder, "big", test::random_bytes(40 * PIECE));
  MappedArchive archive = test::open_built(builder, dir);
  const std::vector<size_t> positions{0, 1};
  Stopper stopper(0);
  for (RunOptions run : every_run(&stopper)) {
    SCOPED_TRACE(run.threads);
    stopper = Stopper(4);
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    std::vector<size_t> taken;
    Status read = read_files(archive, positions, cache, run, [&](size_t index, FileOutcome& outcome) {
      EXPECT_TRUE(outcome.status);
      taken.push_back(index);
      return Result<bool>(true);
    });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().render(), "interrupted");
    // The large file is cut off before its 40 blocks are done, so it must not reach the taker; the
    // small one may or may not have been handed over by then.
    EXPECT_LE(taken.size(), 1u);
    stopper = Stopper(1000);
    taken.clear();
    ASSERT_TRUE(read_files(archive, positions, cache, run, [&](size_t index, FileOutcome& outcome) {
      EXPECT_EQ(std::string(outcome.content.span().begin(), outcome.content.span().end()),
                index == 0 ? "content" : test::random_bytes(40 * PIECE));
      taken.push_back(index);
      return Result<bool>(true);
    }));
    EXPECT_EQ(taken, (std::vector<size_t>{0, 1}));
  }
}

}  // namespace
}  // namespace plom
