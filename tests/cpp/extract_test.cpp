#include "read/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive_builder.h"
#include "format/digest.h"
#include "format/range_source.h"
#include "platform/path.h"
#include "platform/units.h"
#include "read_test_support.h"

namespace plom {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::read_whole_file;
using test::TempDir;

// Rendered error, or empty on success.
std::string extract(const ArchiveBuilder& builder, const TempDir& dir,
                    const std::string& output_dir) {
  // open_built puts the archive itself into the scratch directory as a.plom, which is why that
  // name turns up in the listings below.
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache cache(1 * MiB);
  Status extracted = extract_all(archive, output_dir, cache);
  return extracted ? std::string() : extracted.error().render();
}

// Every file below `dir`, relative to it.
std::set<std::string> files_below(const TempDir& dir) {
  std::set<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
    // is_directory() follows links and fs::relative resolves them, so a link would be listed under
    // its target's path; the link test makes its own listing for that reason.
    if (!item.is_directory()) found.insert(fs::relative(item.path(), dir.path()).generic_string());
  }
  return found;
}

#ifndef _WIN32
// Files of this process may grow to `bytes` at most while it lives; a write
// past that fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal is ignored before the limit drops, and the destructor raises the limit before it
    // restores the handler, so at no moment can a write past the limit end the process.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Just the soft limit changes: a process without privileges may raise it again up to the hard
    // one, but could not undo a lowered hard limit.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};
#endif

class ExtractTest : public ::testing::Test {
 protected:
  std::string extract(const ArchiveBuilder& builder, const std::string& output_dir) {
    // The member hides the free function of the same name, so without the qualifier the
    // three-argument form would not be found.
    return plom::extract(builder, dir, output_dir);
  }
  std::set<std::string> files_on_disk() const { return files_below(dir); }

  // Must stay ahead of `out`, whose initializer uses it: members are initialized in order of
  // declaration. gtest makes a new fixture for each test, so tests share no directory.
  TempDir dir;
  const std::string out = dir / "nest/out";
};

TEST_F(ExtractTest, WritesEveryFileBelowCreatedParents) {
  ArchiveBuilder builder;
  builder.add_shared_block({{"top.txt", "top"}, {"a/b/c.txt", "deep"}});
  builder.add_file("a/d.txt", "large", Codec::zstd);
  builder.add_file("empty", "");

  EXPECT_EQ(extract(builder, out), "");
  EXPECT_EQ(files_on_disk(), (std::set<std::string>{"a.plom", "nest/out/top.txt",
                                                    "nest/out/a/b/c.txt", "nest/out/a/d.txt",
                                                    "nest/out/empty"}));
  EXPECT_EQ(read_whole_file(out + "/top.txt"), "top");
  EXPECT_EQ(read_whole_file(out + "/a/b/c.txt"), "deep");
  EXPECT_EQ(read_whole_file(out + "/a/d.txt"), "large");
  EXPECT_EQ(read_whole_file(out + "/empty"), "");
}

TEST_F(ExtractTest, ArchiveWithoutFilesCreatesNothing) {
  EXPECT_EQ(extract(ArchiveBuilder(), out), "");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir / "nest"));
}

TEST(ExtractUnsafe, RefusedBeforeReadingLeavingNothingOutside) {
  // The last path needs its length given: it has a NUL after the 'a', and a plain literal would
  // end there as "a".
  const std::vector<std::string> unsafe_paths = {
      "../x", "..", "a/../b", "a/..", "a\\..\\b", "/plom-extract-test/x", "\\x", "C:x", "c:/x",
      std::string("a\0/../../x", 10)};
  for (const std::string& unsafe : unsafe_paths) {
    SCOPED_TRACE(unsafe);
    TempDir dir;
    ArchiveBuilder builder;
    builder.add_file("ok.txt", "ok");
    builder.add_file(unsafe, "bad").chunk_ids = {99};  // a read would fail differently
    builder.add_file("after.txt", "after");

    // ok.txt is on disk and after.txt is not: paths are judged as extraction reaches them, not all
    // before the first write.
    EXPECT_EQ(extract(builder, dir, dir / "nest/out"),
              "Refusing to extract unsafe path: " + unsafe);
    EXPECT_EQ(files_below(dir), (std::set<std::string>{"a.plom", "nest/out/ok.txt"}));
  }
  EXPECT_FALSE(fs::exists("/plom-extract-test"));
}

TEST(ExtractPaths, UnsafeEntryPaths) {
  // Unsafe are a component that is exactly "..", with either slash as separator, a leading slash
  // or backslash, one letter and a colon at the start, and a NUL byte. So "..a" and "..." pass, as
  // do "ab:c" (two letters) and "1:x" (no letter). The table is the same on all platforms, so the
  // verdict on an archive does not depend on where it is extracted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},        {"a", false},        {"a/b", false},     {"..a", false},
      {"a..", false},     {"a/.../b", false},  {".", false},       {"./a", false},
      {"ab:c", false},    {"1:x", false},      {"a\\b", false},    {"..", true},
      {"../a", true},     {"a/..", true},      {"a/../b", true},   {"a\\..", true},
      {"..\\a", true},    {"/", true},         {"/a", true},       {"\\a", true},
      {"C:", true},       {"z:a", true},       {"Z:\\a", true},    {std::string("a\0b", 3), true},
  };
  for (const auto& [path, unsafe] : cases) {
    EXPECT_EQ(is_unsafe_entry_path(path), unsafe) << path;
  }
}

TEST(ExtractPaths, JoinsWithOneSeparator) {
  struct Case {
    std::string dir, entry, joined;
  };
#ifdef _WIN32
  // Backslash between, none after a bare drive ("C:a" is a in the current
  // directory of drive C); the entry's own slashes stay.
  const std::vector<Case> cases = {
      {"out", "a/b.txt", "out\\a/b.txt"}, {"out/", "a", "out/a"}, {"out\\", "a", "out\\a"},
      {"", "a/b", "a/b"},                  {"out", "", "out\\"}, {"C:", "a", "C:a"},
      {"C:\\", "a", "C:\\a"},             {"C:out", "a", "C:out\\a"},
  };
#else
  // A trailing backslash counts as a separator here too, so "out\" gets no slash, while "C:" is an
  // ordinary name and gets one. An empty directory adds nothing; an empty entry leaves "out/".
  const std::vector<Case> cases = {
      {"out", "a/b.txt", "out/a/b.txt"}, {"out/", "a", "out/a"}, {"out\\", "a", "out\\a"},
      {"", "a/b", "a/b"},                {"out", "", "out/"},   {"C:", "a", "C:/a"},
  };
#endif
  for (const Case& c : cases) EXPECT_EQ(join_output_path(c.dir, c.entry), c.joined);
}

TEST(ExtractParent, AFileInTheWay) {
  // Where the file stands in the parent's path decides the system's error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c.txt", "Failed to create directory: " + test::os_error_text("Not a directory (os error 20)", 3)},
      {"a/c.txt", "Failed to create directory: " + test::os_error_text("File exists (os error 17)", 183)},
  };
  for (const auto& [entry, expected] : cases) {
    SCOPED_TRACE(entry);
    TempDir dir;
    // For a/b/c.txt the parent out/a/b would have to be made below this file, which is "Not a
    // directory"; for a/c.txt the parent is the file itself, which is "File exists".
    test::write_file(dir / "out/a", "in the way");
    ArchiveBuilder builder;
    builder.add_file(entry, "c");
    EXPECT_EQ(extract(builder, dir, dir / "out"), expected);
  }
}

TEST_F(ExtractTest, OutputPathThatIsADirectory) {
  fs::create_directories(out + "/d");
  ArchiveBuilder builder;
  builder.add_file("d", "d");
  EXPECT_EQ(extract(builder, out), "Failed to write " + out + platform::PATH_SEPARATOR + "d: " +
                                       test::os_error_text("Is a directory (os error 21)", 5));
}

TEST_F(ExtractTest, EmptyPathCreatesNoDirectoryAndFailsToWrite) {
  ArchiveBuilder builder;
  builder.add_file("", "single");
#ifdef _WIN32
  // Which error Windows gives for a name ending in a separator varies.
  EXPECT_TRUE(extract(builder, out).starts_with("Failed to write " + out + "\\: "));
#else
  // The joined path is "out/" with nothing behind it, and since the entry has no parent, `out` is
  // not created either.
  EXPECT_EQ(extract(builder, out), "Failed to write " + out + "/: Is a directory (os error 21)");
#endif
  EXPECT_FALSE(fs::exists(out));
}

// A device at the name would be replaced now, so the write fails through a
// file size limit instead: writes past it fail with EFBIG.
TEST_F(ExtractTest, WriteErrorNamesTheOutputPath) {
#ifdef _WIN32
  GTEST_SKIP() << "no file size limit to run into";
#else
  ArchiveBuilder builder;
  builder.add_file("full", "bytes");
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache cache(1 * MiB);
  std::string error;
  {
    // The limit holds for the whole process, so it begins after a.plom is written and ends before
    // the check, whose output might go to a file. Of the 5 bytes in "bytes" just 2 fit.
    FileSizeLimit limit(2);
    Status extracted = extract_all(archive, out, cache);
    error = extracted ? "" : extracted.error().render();
  }
  EXPECT_EQ(error, "Failed to write " + out + "/full: File too large (os error 27)");
#endif
}

TEST_F(ExtractTest, StopsAtTheFirstFailureKeepingEarlierFiles) {
  ArchiveBuilder builder;
  builder.add_file("a.txt", "a");
  builder.add_file("b.txt", "b").sha256 = Sha256Digest{};
  builder.add_file("c.txt", "c");
  EXPECT_EQ(extract(builder, out),
            "Hash mismatch for b.txt: expected " + std::string(64, '0') +
                ", got 3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d");
  EXPECT_EQ(files_on_disk(), (std::set<std::string>{"a.plom", "nest/out/a.txt"}));
}

TEST_F(ExtractTest, SecondRunOverwritesAndLeavesOtherFiles) {
  ArchiveBuilder builder;
  builder.add_file("a.txt", "short");
  ASSERT_EQ(extract(builder, out), "");
  // Longer than the new content, so an overwrite without truncation would leave a tail behind.
  test::write_file(out + "/a.txt", "a much longer text than before");
  test::write_file(out + "/other.txt", "other");

  ASSERT_EQ(extract(builder, out), "");
  EXPECT_EQ(read_whole_file(out + "/a.txt"), "short");
  EXPECT_EQ(read_whole_file(out + "/other.txt"), "other");
}

TEST_F(ExtractTest, DuplicatePathsLeaveTheLaterContent) {
  ArchiveBuilder builder;
  builder.add_file("a.txt", "earlier");
  builder.add_file("a.txt", "later");
  EXPECT_EQ(extract(builder, out), "");
  EXPECT_EQ(read_whole_file(out + "/a.txt"), "later");
}

// Links already in the output directory: nothing lands outside through
// them, a link at a file's own name is replaced, and a link that stays
// inside is followed.
TEST(ExtractThroughLinks, NothingLandsOutside) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX links; Windows has its own case with junctions";
#endif
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // name in out -> target
    std::string entry;
    std::string expected_error;  // empty for success
    std::set<std::string> expected_files;  // files and links below the scratch dir, but a.plom
  };
  const std::string refused = "Refusing to extract unsafe path: ";
  // Targets starting with @ are taken from the scratch directory, which does not exist yet when
  // the table is built. Others are stored as they are and resolve from the link's own directory,
  // so ".." leads out of `out` and "sub" stays in it. The file sets hold links too: out/a and
  // out/up are left standing after a refusal, and elsewhere/new must not appear.
  const std::vector<Case> cases = {
      {"directory link out", {{"a", "@elsewhere"}}, "a/x", refused + "a/x",
       {"elsewhere/victim", "out/a"}},
      {"link up and out", {{"up", ".."}}, "up/x", refused + "up/x", {"elsewhere/victim", "out/up"}},
      {"link at the file's name", {{"v", "@elsewhere/victim"}}, "v", "",
       {"elsewhere/victim", "out/v"}},
      {"dangling link at the file's name", {{"n", "@elsewhere/new"}}, "n", "",
       {"elsewhere/victim", "out/n"}},
      {"link that stays inside", {{"in", "sub"}}, "in/x", "",
       {"elsewhere/victim", "out/sub/x", "out/in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::write_file(dir / "elsewhere/victim", "victim");
    fs::create_directories(dir / "out/sub");
    for (const auto& [name, target] : c.links) {
      std::string resolved = target[0] == '@' ? dir / target.substr(1) : target;
      fs::create_symlink(resolved, dir / ("out/" + name));
    }
    ArchiveBuilder builder;
    builder.add_file(c.entry, "payload");

    EXPECT_EQ(extract(builder, dir, dir / "out"), c.expected_error);
    std::set<std::string> expected = c.expected_files;
    expected.insert("a.plom");
    std::set<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
      // Uses the link's own status and a purely textual relative path, so that a link is listed
      // under its own name, even one to a directory or to nothing.
      if (!fs::is_directory(item.symlink_status())) {
        found.insert(item.path().lexically_relative(dir.path()).string());
      }
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(read_whole_file(dir / "elsewhere/victim"), "victim");
    if (c.expected_error.empty()) {
      const std::string written = c.entry == "in/x" ? "out/sub/x" : "out/" + c.entry;
      EXPECT_FALSE(fs::is_symlink(dir / written));
      EXPECT_EQ(read_whole_file(dir / written), "payload");
    }
  }
}

TEST_F(ExtractTest, ExecuteBitsOnlyForFilesStoredExecutable) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no executable bits";
#endif
  ArchiveBuilder builder;
  builder.add_file("run.sh", "#!/bin/sh\n").permissions = EXECUTABLE_PERMISSIONS;
  builder.add_file("data.txt", "data");
  builder.add_file("odd.txt", "odd").permissions = 04777;  // no other bit is restored
  // A fixed mask makes the modes predictable: 0777 becomes 0755 and 0666 becomes 0644. It belongs
  // to the process, so the old one is put back right after extraction.
  const mode_t mask = ::umask(022);
  EXPECT_EQ(extract(builder, out), "");
  ::umask(mask);

  auto mode_of = [&](const std::string& name) {
    return fs::status(out + "/" + name).permissions() & fs::perms::all;
  };
  using fs::perms;
  EXPECT_EQ(mode_of("run.sh"), perms::owner_all | perms::group_read | perms::group_exec |
                                   perms::others_read | perms::others_exec);
  EXPECT_EQ(mode_of("data.txt"), perms::owner_read | perms::owner_write | perms::group_read |
                                     perms::others_read);
  // 04777 has execute bits but is not the value that marks a file as executable, so it ends up
  // like plain data.
  EXPECT_EQ(mode_of("odd.txt"), mode_of("data.txt"));
}

// A file of 1 MiB chunks, each in a "zstd" block of its own, as pack stores
// large files: larger than what extraction reads whole, so it is streamed.
constexpr size_t LARGE_CHUNK = 1 * MiB;
// Each round adds 12288 bytes, 4096 random and 8192 of one value, so blocks shrink but not to
// nothing. The loop ends after 513 rounds at 6303744 bytes: six full chunks and a seventh of
// 12288, so a short last chunk is covered. Another seed gives other content of the same size.
std::string large_content(uint32_t seed) {
  std::string content;
  const std::string varied = test::random_bytes(4096, seed);
  while (content.size() < 6 * LARGE_CHUNK + 123) content += varied + std::string(8192, char(seed));
  return content;
}

FileEntry& add_large_file(ArchiveBuilder& builder, const std::string& path, const std::string& content) {
  std::vector<uint64_t> chunks;
  for (size_t at = 0; at < content.size(); at += LARGE_CHUNK) {
    const std::string_view piece = std::string_view(content).substr(at, LARGE_CHUNK);
    // The chunk names its file by the index that file is about to get, so add_file_entry must
    // follow with no other file added in between.
    chunks.push_back(builder.add_chunk(builder.add_block(piece, Codec::zstd), 0, piece.size(), builder.files.size()));
  }
  return builder.add_file_entry(path, content, chunks);
}

// Whether any partial file is left anywhere below `dir`.
bool partial_left(const TempDir& dir) {
  for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
    if (item.path().filename().string().find(".plom-partial-") != std::string::npos) return true;
  }
  return false;
}

// Stops once `calls` questions were answered, counting those asked within
// the streamed file.
class StopWithin : public ProgressObserver {
 public:
  explicit StopWithin(int calls) : calls_left_(calls) {}
  bool keep_going(const Progress& progress) override {
    // Questions before the first byte or after the last are not counted, so a value above 0 proves
    // that extraction asked while data was under way.
    if (progress.bytes_done > 0 && progress.bytes_done < progress.bytes_total) ++asked_mid_file;
    // The value before the decrement is compared: with 4, the first four questions get true and
    // the fifth false.
    return calls_left_-- > 0;
  }
  int asked_mid_file = 0;

 private:
  int calls_left_;
};

// Large files on one and on several threads: each whole and checked under
// its name, or nothing of it (nor a partial file) left behind.
TEST(ExtractLarge, WholeOrNothing) {
  const std::string first = large_content(1), second = large_content(2);
  struct Case {
    std::string name;
    std::function<void(ArchiveBuilder&)> build;
    std::string existing;  // written at out/big first, unless empty
    std::string expected_error_start;
    std::optional<std::string> expected_big;  // nothing: no file at out/big
  };
  const std::vector<Case> cases = {
      {"streamed", [&](ArchiveBuilder& b) { add_large_file(b, "big", first); }, "", "", first},
      {"over an existing file", [&](ArchiveBuilder& b) { add_large_file(b, "big", first); }, "old", "", first},
      {"digest mismatch",
       [&](ArchiveBuilder& b) { add_large_file(b, "big", first).sha256 = Sha256Digest{}; }, "",
       "Hash mismatch for big: expected 0000", std::nullopt},
      {"digest mismatch leaves the existing file",
       [&](ArchiveBuilder& b) { add_large_file(b, "big", first).sha256 = Sha256Digest{}; }, "old",
       "Hash mismatch for big: expected 0000", "old"},
      {"large after small at one path",
       [&](ArchiveBuilder& b) {
         b.add_file("big", "small");
         add_large_file(b, "big", second);
       },
       "", "", second},
      {"small after large at one path",
       [&](ArchiveBuilder& b) {
         add_large_file(b, "big", first);
         b.add_file("big", "small");
       },
       "", "", "small"},
      {"two large at one path",
       [&](ArchiveBuilder& b) {
         add_large_file(b, "big", first);
         add_large_file(b, "big", second);
       },
       "", "", second},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(c.name + " on " + std::to_string(threads));
      TempDir dir;
      ArchiveBuilder builder;
      builder.add_file("before", "before");
      c.build(builder);
      MappedArchive archive = test::open_built(builder, dir);
      const std::string out = dir / "out";
      if (!c.existing.empty()) {
        test::write_file(out + "/big", c.existing);
        fs::permissions(out + "/big", fs::perms::owner_read | fs::perms::owner_write);
      }
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      Status extracted = extract_all(archive, out, cache, {threads});
      const std::string error = extracted ? "" : extracted.error().render();
      EXPECT_TRUE(error.starts_with(c.expected_error_start)) << error;
      EXPECT_EQ(error.empty(), c.expected_error_start.empty()) << error;
      EXPECT_EQ(read_whole_file(out + "/before"), "before");
      ASSERT_EQ(fs::exists(out + "/big"), c.expected_big.has_value());
      if (c.expected_big) {
        EXPECT_TRUE(read_whole_file(out + "/big") == *c.expected_big);
      }
#ifndef _WIN32
      if (!c.existing.empty()) {
        EXPECT_EQ(fs::status(out + "/big").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
      }
#endif
      EXPECT_FALSE(partial_left(dir));
    }
  }
}

TEST(ExtractLarge, InterruptedWithinTheFileLeavesNothingOfIt) {
  TempDir dir;
  ArchiveBuilder builder;
  builder.add_file("before", "before");
  add_large_file(builder, "new/big", large_content(1));
  builder.add_file("after", "after");
  MappedArchive archive = test::open_built(builder, dir);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const std::string out = dir / ("out" + std::to_string(threads));
    StopWithin stopper(4);
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    Status extracted = extract_all(archive, out, cache, {threads, &stopper});
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error().kind(), ErrorKind::interrupted);
    EXPECT_GT(stopper.asked_mid_file, 0);
    EXPECT_EQ(read_whole_file(out + "/before"), "before");
    EXPECT_FALSE(fs::exists(out + "/new"));  // nor the directory made for it
    EXPECT_FALSE(fs::exists(out + "/after"));
    EXPECT_FALSE(partial_left(dir));
  }
}

// What stands at a file's name and is no regular file of one link is
// replaced by a new file, never written through, and nothing waits on it.
TEST(ExtractOverSpecialFiles, ReplacedNeverWrittenThrough) {
  struct Case {
    std::string name;
    std::function<bool(const std::string& at, const std::string& dir)> make;  // false: skip
  };
  const std::vector<Case> cases = {
      {"hard link", [](const std::string& at, const std::string& dir) {
         test::write_file(dir + "/other", "other name");
         std::error_code error;
         fs::create_hard_link(dir + "/other", at, error);
         return !error;
       }},
#ifndef _WIN32
      {"FIFO", [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0666) == 0; }},
      {"socket", [](const std::string& at, const std::string&) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The path must leave room for the ending NUL, which the zeroed structure supplies, as
         // copy() adds none.
         if (at.size() >= sizeof address.sun_path) return false;
         at.copy(address.sun_path, at.size());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         // Closing the descriptor leaves the socket's name in the directory, which is all the test
         // needs.
         return bound;
       }},
      {"character device", [](const std::string& at, const std::string&) {
         struct stat null_device;
         // Making a device node needs root. A copy of the null device would swallow what is
         // written through it, and the name would still be no regular file.
         return ::geteuid() == 0 && ::stat("/dev/null", &null_device) == 0 &&
                ::mknod(at.c_str(), S_IFCHR | 0666, null_device.st_rdev) == 0;
       }},
#endif
  };
  const std::string large = large_content(3);
  for (const Case& c : cases) {
    // A null pointer stands for the small file, so both ways of writing, whole and streamed, meet
    // the same obstacle. The cast gives the list one element type.
    for (const std::string* content : {&large, static_cast<const std::string*>(nullptr)}) {
      const std::string expected = content != nullptr ? *content : "small";
      SCOPED_TRACE(c.name + (content != nullptr ? " under a large file" : " under a small file"));
      TempDir dir;
      fs::create_directories(dir / "out");
      if (!c.make(dir / "out/f", dir.path().string())) {
        std::cout << "skipped: " << c.name << " cannot be made here\n";
        continue;
      }
      ArchiveBuilder builder;
      if (content != nullptr) {
        add_large_file(builder, "f", *content);
      } else {
        builder.add_file("f", "small");
      }
      MappedArchive archive = test::open_built(builder, dir);
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      EXPECT_TRUE(extract_all(archive, dir / "out", cache, {2}).ok());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out/f")));
      // A count of 1 shows that the name was given to a new file; truncating the old one in place
      // would have changed `other` as well.
      EXPECT_EQ(fs::hard_link_count(dir / "out/f"), 1u);
      EXPECT_TRUE(read_whole_file(dir / "out/f") == expected);
      if (fs::exists(dir / "other")) {
        EXPECT_EQ(read_whole_file(dir / "other"), "other name");
      }
      EXPECT_FALSE(partial_left(dir));
    }
  }
}

// A file of `chunks` chunks of 1 MiB that all point at one "zstd" block, as
// a real file of repeated content may be stored: its size costs the archive
// nothing.
FileEntry& add_repeated_file(ArchiveBuilder& builder, const std::string& path, size_t chunks) {
  const std::string piece = large_content(7).substr(0, LARGE_CHUNK);
  const uint64_t block = builder.add_block(piece, Codec::zstd);
  std::vector<uint64_t> chunk_ids;
  Sha256Hasher content;
  for (size_t k = 0; k < chunks; ++k) {
    chunk_ids.push_back(builder.add_chunk(block, 0, piece.size(), builder.files.size()));
    content.update(test::as_bytes(piece));
  }
  FileEntry& entry = builder.add_file_entry(path, "", chunk_ids);
  entry.size = chunks * piece.size();
  entry.sha256 = content.finish();
  return entry;
}

// The most bytes extraction reported written (the reader of a streamed
// file reports on its own, as one file).
class MostWritten : public ProgressObserver {
 public:
  bool keep_going(const Progress& progress) override {
    if (progress.files_total > 1) most = std::max(most, progress.bytes_done);
    return true;
  }
  uint64_t most = 0;
};

#ifdef __linux__
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer refuses to start threads in a child forked from a process
// with threads, as extraction in the child would.
constexpr bool CHILDREN_MAY_START_THREADS = false;
#else
constexpr bool CHILDREN_MAY_START_THREADS = true;
#endif

// Runs `work` in a child with a file system of its own, `type` mounted at
// `at` with `options`, in a mount namespace of the child's, so the mount
// goes with the child whatever happens to it. Nothing where this system does
// not let a process mount one (without root, through a user namespace).
std::optional<std::string> in_own_mount(const std::string& type, const std::string& options,
                                        const std::string& at, const std::function<std::string()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    ::alarm(120);  // a hang is a failure, not a stuck suite
    auto write_proc = [](const char* path, const std::string& text) {
      std::ofstream out(path);
      out << text;
      return bool(out.flush());
    };
    const bool own = uid == 0 ? ::unshare(CLONE_NEWNS) == 0
                              : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                                    write_proc("/proc/self/setgroups", "deny") &&
                                    write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                                    write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (!own || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(type.c_str(), at.c_str(), type.c_str(), 0, options.c_str()) != 0) {
      _exit(3);
    }
    const std::string result = work();
    for (size_t done = 0; done < result.size();) {
      const ssize_t wrote = ::write(channel[1], result.data() + done, result.size() - done);
      if (wrote <= 0) _exit(2);
      done += size_t(wrote);
    }
    _exit(0);
  }
  ::close(channel[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) result.append(buffer, size_t(got));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
  return result;
}

// Whether the file system holding `dir` sets room aside for a file.
bool reserves_room(const std::string& dir) {
  const std::string probe = dir + "/reserve-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const bool reserved = fd >= 0 && ::fallocate(fd, 0, 0, 4096) == 0;
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return reserved;
}
#endif

// A file that cannot be written stops the extraction at the first failed
// write: nothing more of it is decoded or hashed. ramfs sets no room aside,
// so the writes themselves meet the file size limit there.
TEST(ExtractLarge, StopsAtTheFirstFailedWrite) {
#ifndef __linux__
  GTEST_SKIP() << "needs a ramfs mount and a file size limit";
#else
  if (!CHILDREN_MAY_START_THREADS) GTEST_SKIP() << "ThreadSanitizer starts no threads in a forked child";
  TempDir dir;
  ArchiveBuilder builder;
  builder.add_file("before", "before");
  add_repeated_file(builder, "big", 256);  // 256 MiB
  MappedArchive archive = test::open_built(builder, dir);
  const std::string out = dir / "out";
  fs::create_directories(out);
  constexpr rlim_t LIMIT = 8 * MiB;
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    auto outcome = in_own_mount("ramfs", "", out, [&] {
      MostWritten observer;
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      std::string error;
      {
        FileSizeLimit limit(LIMIT);
        Status extracted = extract_all(archive, out, cache, {threads, &observer});
        error = extracted ? "" : extracted.error().render();
      }
      // "before" and the pieces of "big" that fit under the limit, no more.
      const bool stopped = observer.most <= 6 + LIMIT;
      return error + "\n" + (stopped ? "stopped" : std::to_string(observer.most) + " bytes written") + "\n" +
             (fs::exists(out + "/big") ? "big " : "") + (partial_left(dir) ? "partial " : "") +
             read_whole_file(out + "/before");
    });
    if (!outcome) GTEST_SKIP() << "this process may not mount a ramfs";
    EXPECT_EQ(*outcome, "Failed to write " + out + "/big: File too large (os error 27)\nstopped\nbefore");
  }
#endif
}

// Its room is set aside before its first byte, so a file system that cannot
// take it fails before anything of it is decoded: here for its size limit.
TEST(ExtractLarge, RoomSetAsideBeforeTheFirstByte) {
#ifndef __linux__
  GTEST_SKIP() << "needs a file size limit and fallocate";
#else
  TempDir dir;
  if (!reserves_room(dir.path().string())) GTEST_SKIP() << "this file system sets no room aside";
  ArchiveBuilder builder;
  builder.add_file("before", "before");
  add_repeated_file(builder, "big", 256);
  MappedArchive archive = test::open_built(builder, dir);
  const std::string out = dir / "out";
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    MostWritten observer;
    BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
    std::string error;
    {
      FileSizeLimit limit(8 * MiB);
      Status extracted = extract_all(archive, out, cache, {threads, &observer});
      error = extracted ? "" : extracted.error().render();
    }
    EXPECT_EQ(error, "Failed to write " + out + "/big: File too large (os error 27)");
    EXPECT_EQ(observer.most, 6u);  // "before" alone
    EXPECT_EQ(read_whole_file(out + "/before"), "before");
    EXPECT_FALSE(fs::exists(out + "/big"));
    EXPECT_FALSE(partial_left(dir));
  }
#endif
}

// Before anything is written, the files' bytes are held against the free
// space of the output directory's file system: a small tmpfs here, or a
// ramfs, which tells no size and so refuses nothing.
TEST(ExtractFreeSpace, RefusedBeforeWritingWhereTheFilesCannotFit) {
#ifndef __linux__
  GTEST_SKIP() << "needs tmpfs and ramfs mounts";
#else
  if (!CHILDREN_MAY_START_THREADS) GTEST_SKIP() << "ThreadSanitizer starts no threads in a forked child";
  struct Case {
    std::string name;
    std::string type;
    std::vector<std::pair<std::string, size_t>> existing;  // written at out/{name} first, MiB
    std::vector<std::pair<std::string, size_t>> files;     // extracted, MiB each
    bool refused;
  };
  // On a tmpfs of 8 MiB. Files of 5 MiB are streamed, the others written whole.
  const std::vector<Case> cases = {
      {"more than is free", "tmpfs", {}, {{"a", 5}, {"sub/b", 5}}, true},
      {"what fits", "tmpfs", {}, {{"a", 5}, {"sub/b", 2}}, false},
      {"a name written twice counts once", "tmpfs", {}, {{"a", 3}, {"a", 3}, {"sub/b", 3}}, false},
      {"files it rewrites give their room back", "tmpfs", {{"a", 3}}, {{"a", 3}, {"sub/b", 3}}, false},
      {"a file system that tells no size", "ramfs", {}, {{"a", 5}, {"sub/b", 5}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ArchiveBuilder builder;
    for (const auto& [path, mib] : c.files) add_repeated_file(builder, path, mib);
    MappedArchive archive = test::open_built(builder, dir);
    const std::string mount_point = dir / "mounted";
    const std::string out = mount_point + "/nest/out";
    fs::create_directories(mount_point);
    auto outcome = in_own_mount(c.type, c.type == "tmpfs" ? "size=8m" : "", mount_point, [&] {
      for (const auto& [path, mib] : c.existing) test::write_file(out + "/" + path, std::string(mib * MiB, 'x'));
      struct statvfs space {};
      ::statvfs(mount_point.c_str(), &space);
      const uint64_t free = uint64_t(space.f_bavail) * space.f_frsize;
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      Status extracted = extract_all(archive, out, cache, {2});
      std::string seen = extracted ? "" : extracted.error().render();
      uint64_t needed = 0;
      for (const auto& [path, mib] : c.files) needed += mib * MiB;
      const std::string refusal = "Not enough free space in " + out + ": " + std::to_string(needed) +
                                  " bytes needed, " + std::to_string(free) + " bytes free";
      if (seen == refusal) seen = "refused";
      std::set<std::string> files;
      if (fs::exists(mount_point + "/nest")) {
        for (const auto& item : fs::recursive_directory_iterator(mount_point + "/nest")) {
          if (!item.is_directory()) files.insert(fs::relative(item.path(), out).generic_string());
        }
      }
      for (const std::string& file : files) seen += " " + file;
      return seen;
    });
    if (!outcome) GTEST_SKIP() << "this process may not mount a " << c.type;
    std::set<std::string> expected_files;
    for (const auto& [path, mib] : c.existing) expected_files.insert(path);
    if (!c.refused) {
      for (const auto& [path, mib] : c.files) expected_files.insert(path);
    }
    std::string expected = c.refused ? "refused" : "";
    for (const std::string& file : expected_files) expected += " " + file;
    EXPECT_EQ(*outcome, expected);
  }
#endif
}

// Serves a built archive from memory and counts the bytes it is asked for.
class CountingSource : public RangeSource {
 public:
  CountingSource(std::string bytes, std::atomic<uint64_t>& fetched) : bytes_(std::move(bytes)), fetched_(fetched) {}
  Result<SourceEnds> fetch_ends(uint64_t head, uint64_t tail) override {
    SourceEnds ends;
    ends.head.append(bytes_.data(), std::min<size_t>(head, bytes_.size()));
    const size_t kept = std::min<size_t>(tail, bytes_.size());
    ends.tail.append(bytes_.data() + bytes_.size() - kept, kept);
    ends.length = bytes_.size();
    return ends;
  }
  Result<uint64_t> length() override { return uint64_t(bytes_.size()); }
  Status fetch(std::span<const RangeRead> reads) override {
    for (const RangeRead& read : reads) {
      std::memcpy(read.out.data(), bytes_.data() + read.offset, read.out.size());
      fetched_ += read.out.size();
    }
    return {};
  }

 private:
  std::string bytes_;
  std::atomic<uint64_t>& fetched_;
};

// Once an entry fails on a worker, the entries after it are never read:
// the extraction stops at it. (Their bytes may have come with the range
// fetched ahead that held the failing one, once.)
TEST(ExtractStops, NothingPastAFailedEntryIsRead) {
  ArchiveBuilder builder;
  builder.add_file("first", "first");
  builder.add_file("damaged", "damaged").sha256 = Sha256Digest{};
  for (int i = 0; i < 40; ++i) builder.add_file("after" + std::to_string(i), test::random_bytes(16 * KiB, i));
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    std::atomic<uint64_t> fetched{0};
    auto archive = MappedArchive::open(std::make_unique<CountingSource>(builder.bytes(), fetched));
    ASSERT_TRUE(archive.ok());
    fetched = 0;
    BlockCache cache(1 * MiB);
    Status extracted = extract_all(*archive, dir / "out", cache, {threads});
    ASSERT_FALSE(extracted.ok());
    EXPECT_TRUE(extracted.error().render().starts_with("Hash mismatch for damaged")) << extracted.error().render();
    EXPECT_LE(cache.decodes(), 2u);
    EXPECT_LE(fetched.load(), builder.bytes().size());
    EXPECT_EQ(files_below(dir), (std::set<std::string>{"out/first"}));
  }
}

}  // namespace
}  // namespace plom
