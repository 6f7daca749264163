/*
 * Drives ArchiveWriter from creation to finish() and judges it by the bytes it leaves on disk. Two
 * tests build archives across a grid of settings and thread options, comparing whole files with
 * each other or with what pack() produces. The others check refused paths and the state after a
 * failure. The helpers supply repeatable content, open the writer and read members back. A writer
 * takes whole members, files or streamed pieces, and the output is read only after finish()
 * succeeds or the writer has been destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "format/container.h"
#include "platform/units.h"
#include "read/block_cache.h"
#include "read/read_file.h"
#include "test_support.h"
#include "write/pack.h"
#include "write/writer.h"

namespace plom {
namespace {

using test::read_whole_file;
using test::TempDir;
using test::write_file;

// Seconds since the epoch, fixed so that the clock cannot make two archives differ.
constexpr uint64_t CREATED = 1700000000;

// The same count and seed give the same repetitive text. Whole lines are appended until the count
// is reached, then the overrun is cut: text_bytes(7, 6) builds "member 6:0\n" and keeps "member ",
// so at 7 bytes or fewer the seed does not show.
std::string text_bytes(size_t count, int seed) {
  std::string out;
  while (out.size() < count) out += "member " + std::to_string(seed) + ":" + std::to_string(out.size() % 97) + "\n";
  out.resize(count);
  return out;
}

// The span borrows the string's storage. A temporary passed inline lasts only until the end of the
// full expression, which covers the writer call but nothing after it.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ASSERT macros need a void function, so a failure here is recorded with EXPECT and returned as
// null. Callers must assert on the pointer before using it.
std::unique_ptr<ArchiveWriter> open_writer(const std::string& output, const RunOptions& run,
                                           const PackSettings& settings) {
  auto writer = ArchiveWriter::create(output, run, settings);
  EXPECT_TRUE(writer) << writer.error().render();
  return writer ? std::move(*writer) : nullptr;
}

// Equal counts plus a successful lookup of every expected path also rule out extra entries. A
// failed ASSERT leaves only this function, so a caller that must stop too has to check for it.
void expect_members(const std::string& archive_path, const std::map<std::string, std::string>& members) {
  auto archive = MappedArchive::open(archive_path);
  ASSERT_TRUE(archive) << archive.error().render();
  EXPECT_EQ(archive->manifest().files.size(), members.size());
  BlockCache cache(8 * MiB);
  ByteBuffer out;
  for (const auto& [path, contents] : members) {
    auto entry = find_file_entry(*archive, path);
    ASSERT_TRUE(entry) << path << ": " << entry.error().render();
    auto read = read_file(*archive, **entry, cache, out);
    ASSERT_TRUE(read) << path << ": " << read.error().render();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), contents) << path;
  }
}

// The run options every archive must come out the same on.
std::vector<RunOptions> thread_counts() {
  // The single-thread entry comes first, so a test that keeps its first output as the reference
  // compares the threaded runs with it.
  return {RunOptions{1}, RunOptions{2}, RunOptions{8}, RunOptions{8, nullptr, &test::pool_that_started_no_thread()}};
}

// Two levels, dedup on or off and metadata on or off give 8 entries. With the 4 run options, a
// test using the whole table writes 32 archives.
std::vector<PackSettings> settings_table() {
  std::vector<PackSettings> table;
  for (int level : {3, 9}) {
    for (bool dedup : {false, true}) {
      for (bool metadata : {false, true}) {
        table.push_back({.level = level, .dedup = dedup, .created = CREATED, .metadata = metadata});
      }
    }
  }
  return table;
}

TEST(WriterTest, SmallMembersInPathOrderMakeTheBytesOfASortedPack) {
  TempDir dir;
  std::map<std::string, std::string> members;
  // The four-digit suffixes 1000 to 1059 make string order match numeric order. Members 7 apart
  // share a seed, so the shorter is a prefix of the longer: member 0 has 40960 bytes, member 7 has
  // 43060.
  for (int i = 0; i < 60; ++i) members["m/" + std::to_string(1000 + i)] = text_bytes(40 * KiB + size_t(i) * 300, i % 7);
  members["empty"] = "";
  for (const auto& [path, contents] : members) write_file(dir / ("in/" + path), contents);
  for (PackSettings settings : settings_table()) {
    if (settings.metadata) continue;  // pack records the tree's directories too
    settings.sort = true;
    // One packed reference serves all run options for these settings. The writer gets its members
    // in the map's sorted order, so the pack has to be sorted for the bytes to match.
    ASSERT_TRUE(pack(dir / "in", dir / "packed.plom", RunOptions{4}, settings));
    const std::string packed = read_whole_file(dir / "packed.plom");
    for (const RunOptions& run : thread_counts()) {
      auto writer = open_writer(dir / "written.plom", run, settings);
      ASSERT_TRUE(writer);
      for (const auto& [path, contents] : members) {
        ASSERT_TRUE(writer->add(path, bytes_of(contents), InputStatus{}));
      }
      ASSERT_TRUE(writer->finish());
      EXPECT_EQ(read_whole_file(dir / "written.plom"), packed)
          << "level " << settings.level << " dedup " << settings.dedup << " threads " << run.threads;
    }
  }
}

// Small and large members from memory, from files and streamed in uneven
// pieces, copies among both: the same bytes on every thread count, and
// every member read back.
TEST(WriterTest, MixedMembersSameBytesForEveryThreadCount) {
  TempDir dir;
  const std::string large = test::random_bytes(2 * MiB + 3, 1);
  const std::string exact = text_bytes(3 * MiB, 2);
  write_file(dir / "large-file", large);
  write_file(dir / "small-file", text_bytes(5000, 3));
  // Must list exactly the nine members added below, since the read-back compares counts as well as
  // contents. "a-copy", "from-file" and "streamed" repeat the contents of other members, which
  // gives the dedup settings duplicates to work on.
  std::map<std::string, std::string> members = {
      {"a", text_bytes(100, 4)},      {"large", large},       {"b", text_bytes(64 * KiB, 5)},
      {"exact", exact},               {"a-copy", text_bytes(100, 4)}, {"from-file", large},
      {"small-from-file", text_bytes(5000, 3)}, {"streamed", exact},  {"streamed-small", text_bytes(7, 6)},
  };
  for (const PackSettings& settings : settings_table()) {
    std::optional<std::string> first;
    for (const RunOptions& run : thread_counts()) {
      auto writer = open_writer(dir / "out.plom", run, settings);
      ASSERT_TRUE(writer);
      // Here the time is in nanoseconds: 1700000000 * 1000000000 is 1.7e18, which still fits in
      // int64_t.
      const InputStatus status{PLAIN_PERMISSIONS, 0644, int64_t(CREATED) * 1000000000};
      for (const char* path : {"a", "large", "b", "exact", "a-copy"}) {
        ASSERT_TRUE(writer->add(path, bytes_of(members[path]), status));
      }
      // Both input files were written once before the loops, so each run reads the same files.
      ASSERT_TRUE(writer->add_file("from-file", dir / "large-file"));
      ASSERT_TRUE(writer->add_file("small-from-file", dir / "small-file"));
      for (const char* path : {"streamed", "streamed-small"}) {
        ASSERT_TRUE(writer->start_member(path, status));
        const auto bytes = bytes_of(members[path]);
        // Pieces grow as 1, 4, 13, 40 and so on, and the last is clipped to what remains. The
        // 7-byte member is sent as 1, 4 and 2 bytes.
        for (size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1) {
          ASSERT_TRUE(writer->append(bytes.subspan(at, std::min(piece, bytes.size() - at))));
        }
        ASSERT_TRUE(writer->end_member());
      }
      auto finished = writer->finish();
      ASSERT_TRUE(finished) << finished.error().render();
      const std::string written = read_whole_file(dir / "out.plom");
      // Only the first archive for each settings entry is read back. The later ones must equal it
      // byte for byte, so its check covers them too.
      if (!first) {
        first = written;
        ASSERT_NO_FATAL_FAILURE(expect_members(dir / "out.plom", members));
      }
      EXPECT_EQ(written, *first) << "level " << settings.level << " dedup " << settings.dedup << " metadata "
                                 << settings.metadata << " threads " << run.threads;
    }
  }
}

TEST(WriterTest, PathsThatNoTreeHoldsAreRefused) {
  // Expected messages are compared in full. The NUL case gives explicit lengths, 3 and 45, because
  // a plain literal would end at the NUL. A backslash separates components just as a slash does,
  // and the message for invalid UTF-8 leaves the path out.
  const std::pair<std::string, std::string> table[] = {
      {"", "Invalid archive path : it is empty"},
      {"/a", "Invalid archive path /a: it starts with a separator"},
      {"C:a", "Invalid archive path C:a: it starts with a drive"},
      {"a/../b", "Invalid archive path a/../b: it has a '..' component"},
      {"a\\..", "Invalid archive path a\\..: it has a '..' component"},
      {"./a", "Invalid archive path ./a: it has a '.' component"},
      {"a//b", "Invalid archive path a//b: it has an empty component"},
      {"a/", "Invalid archive path a/: it has an empty component"},
      {std::string("a\0b", 3), std::string("Invalid archive path a\0b: it holds a NUL byte", 45)},
      {"a\xff", "Invalid archive path: it is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 1)"},
  };
  for (const auto& [path, message] : table) {
    auto checked = check_member_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().render(), message);
  }
  // Dots are refused only as a whole component, so "a..b" and ".c" pass, as does valid multi-byte
  // UTF-8.
  for (const char* fine : {"a", "a/b/c", "a..b/.c", "\xc3\xa9t\xc3\xa9"}) EXPECT_TRUE(check_member_path(fine)) << fine;
}

TEST(WriterTest, UnfinishedOrFailedLeavesTheOutputAsItWas) {
  TempDir dir;
  write_file(dir / "out.plom", "old");
  {
    // The inner block destroys the writer before the directory is examined, so anything it removes
    // on destruction is already gone.
    auto writer = open_writer(dir / "out.plom", RunOptions{8}, {});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add("a", bytes_of(text_bytes(3 * MiB, 1)), InputStatus{}));
    // A repeated path is refused without failing the writer, which can still take other members.
    auto repeated = writer->add("a", bytes_of("again"), InputStatus{});
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().render(), "Two members map to archive path a");
    EXPECT_FALSE(writer->failed());
    auto missing = writer->add_file("b", dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(writer->failed());  // nothing of it was taken
    ASSERT_TRUE(writer->start_member("c", InputStatus{}));
    ASSERT_TRUE(writer->append(bytes_of(text_bytes(2 * MiB, 2))));
    // Unlike the two refusals above, this member already had 2 MiB appended, so giving it up fails
    // the writer for good and finish() must refuse.
    writer->abandon_member();
    EXPECT_TRUE(writer->failed());
    auto finished = writer->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().render(), "The writer stopped at an earlier failure");
  }
  EXPECT_EQ(read_whole_file(dir / "out.plom"), "old");
  // A single directory entry means out.plom is alone, with no temporary file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A write that fails mid-member (a full disk) fails the writer: later calls
// and finish() say so rather than write on.
TEST(WriterTest, AWriteFailureStopsTheWriter) {
  // On Linux, writes to this device fail with ENOSPC, which is error 28 in the message expected
  // below.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  for (const RunOptions& run : thread_counts()) {
    auto writer = open_writer("/dev/full", run, {});
    ASSERT_TRUE(writer);
    const std::string large = test::random_bytes(16 * MiB, 1);  // stored: past the write buffer
    auto added = writer->add("a", bytes_of(large), InputStatus{});
    // The error may surface in add() or only in finish(), so finish() is called when add()
    // succeeded and either result is accepted.
    if (added) added = writer->finish();
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().render(), "No space left on device (os error 28)");
    EXPECT_TRUE(writer->failed());
    // Both calls run, in this order, before the loop body checks the first result. Each must
    // report the earlier failure, not the disk error again.
    for (auto later : {writer->add("b", bytes_of("b"), InputStatus{}), writer->finish()}) {
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().render(), "The writer stopped at an earlier failure");
    }
  }
}

}  // namespace
}  // namespace plom
