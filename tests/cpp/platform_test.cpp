/*
 * Runs the platform layer against the real system and compares what it returns, or what ends up on
 * disk, with exact values. Most cases make a fresh TempDir, prepare a file with the test helpers,
 * call the code under test and read the file back independently, so that buffering or mapping
 * errors show in the bytes. Failures are checked by their full text; os_error_text gets the POSIX
 * text and, as a second argument, the code Windows gives for the same failure. Cases that need a
 * POSIX facility skip themselves or are left out on Windows. The flush test changes limits of the
 * whole process, so it must put them back.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/memory_map.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "test_support.h"

namespace plom::platform {
namespace {

using test::TempDir;

using test::as_bytes;

std::string as_string(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PathTest, ComponentsOfSystemPaths) {
  struct Case {
    std::string_view path;
    // Trailing separators are ignored and the run before the last component goes too, but a root
    // stays: "a//b/" gives "a", and "//a" gives "/".
    std::string_view parent;       // parent_path
    // Cuts at the very last separator and drops just that one: "a//b/" gives "a//b" with an empty
    // name, and "//a" gives "/".
    std::string_view last_parent;  // split_last_component
    std::string_view last_name;
  };
  const Case cases[] = {
      {"a", "", "", "a"},
      {"a/b", "a", "a", "b"},
      {"a//b/", "a", "a//b", ""},
      {"/a", "/", "", "a"},
      {"//a", "/", "/", "a"},
      {"/", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(parent_path(c.path), c.parent);
    EXPECT_EQ(split_last_component(c.path).parent, c.last_parent);
    EXPECT_EQ(split_last_component(c.path).name, c.last_name);
  }
  EXPECT_EQ(trim_trailing_separators("a/b//"), "a/b");
}

TEST(PathTest, TakeFirstComponentKeepsEmptyOnes) {
  // Each call takes a component and its separator off the front of rest. On POSIX that leaves
  // "/b\c/", then "b\c/", then nothing, so the doubled separator yields an empty component but the
  // final one does not.
  std::string_view rest = "a//b\\c/";
  std::vector<std::string_view> components;
  while (!rest.empty()) components.push_back(take_first_component(rest));
  // This system's separators split; a backslash is one only on Windows.
  const std::vector<std::string_view> expected =
      PATH_SEPARATOR == '\\' ? std::vector<std::string_view>{"a", "", "b", "c"}
                              : std::vector<std::string_view>{"a", "", "b\\c"};
  EXPECT_EQ(components, expected);
  // With this predicate both characters split on every system, so the expected list needs no
  // Windows variant.
  rest = "a\\b/c";
  components.clear();
  while (!rest.empty()) components.push_back(take_first_component(rest, is_any_path_separator));
  EXPECT_EQ(components, (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(OsErrorTest, TextShowsSystemMessageAndCode) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX error numbers and texts; Windows has its own cases";
#else
  struct Case {
    OsError error;
    std::string text;
  };
  // A code is rendered as the system's message plus its number; an error made from a message has
  // no code, so its text stands alone.
  const Case cases[] = {
      {OsError::from_code(ENOENT), "No such file or directory (os error 2)"},
      {OsError::from_code(EEXIST), "File exists (os error 17)"},
      {OsError::with_message("failed to write whole buffer"), "failed to write whole buffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
#endif
}

TEST(OsErrorTest, LastIsTheCallingThreadsErrno) {
#ifdef _WIN32
  GTEST_SKIP() << "errno is not where Windows reports errors; it has its own case";
#else
  // Set directly before the call, because any library call in between may overwrite errno.
  errno = ENOTDIR;
  EXPECT_EQ(OsError::last().text(), "Not a directory (os error 20)");
#endif
}

TEST(FileTest, OpenMissingFileFails) {
  TempDir dir;
  auto file = File::open_read(dir / "missing");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), test::os_error_text("No such file or directory (os error 2)", 2));
}

TEST(FileTest, ReadToEndAppendsWholeFile) {
  TempDir dir;
  const std::string prefix = "kept";
  for (size_t size : {size_t(0), size_t(1), size_t(32), size_t(33), size_t(300000)}) {
    std::string contents = test::random_bytes(size, uint32_t(size));
    test::write_file(dir / "f", contents);
    // No hint, an exact one, one too small and one too large.
    for (uint64_t hint : {uint64_t(0), uint64_t(size), uint64_t(size / 2), uint64_t(size + 100)}) {
      SCOPED_TRACE("size " + std::to_string(size) + " hint " + std::to_string(hint));
      auto file = File::open_read(dir / "f");
      ASSERT_TRUE(file.ok());
      ASSERT_EQ(*file->size(), size);
      ByteBuffer out;
      // Four bytes are already in the buffer, so a read that started at its beginning instead of
      // its end would lose them.
      out.append(as_bytes(prefix));
      ASSERT_TRUE(file->read_to_end(out, hint).ok());
      EXPECT_EQ(as_string(out.span()), prefix + contents);
      // An exact hint must not make the buffer grow just to find the end.
      if (hint == size && size != 0) {
        // For the largest file this is 4 + 300000 = 300004. Size 0 is left out because its exact
        // hint, 0, is the same as giving none.
        EXPECT_EQ(out.capacity(), prefix.size() + size);
      }
    }
  }
}

TEST(FileTest, CreateTruncatesExistingFile) {
  TempDir dir;
  // Longer than the new contents, so without truncation 995 old bytes would remain after "short".
  test::write_file(dir / "f", std::string(1000, 'x'));
  {
    auto file = File::create(dir / "f");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write_all(as_bytes("short")).ok());
  }
  EXPECT_EQ(test::read_whole_file(dir / "f"), "short");
}

TEST(FileTest, CreateInMissingDirectoryFails) {
  TempDir dir;
  auto file = File::create(dir / "no/such/file");
  ASSERT_FALSE(file.ok());
  // Windows has a code of its own, 3, for a missing directory on the way; a missing file in an
  // existing directory gives 2, as in the cases above.
  EXPECT_EQ(file.error().text(), test::os_error_text("No such file or directory (os error 2)", 3));
}

TEST(FileTest, WriteErrorIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full, a device that refuses every write";
  auto file = File::create("/dev/full");
  // Opening the device succeeds; the error has to come from the write.
  ASSERT_TRUE(file.ok());
  auto written = file->write_all(as_bytes("data"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
}

TEST(FileTest, FileSizeFollowsLinks) {
  TempDir dir;
  test::write_file(dir / "f", "12345");
  EXPECT_EQ(*file_size(dir / "f"), 5u);
  auto missing = file_size(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), test::os_error_text("No such file or directory (os error 2)", 2));
  if (!test::make_symlink(dir / "f", dir / "link")) GTEST_SKIP() << "the system refuses to make symbolic links";
  // The size is the target's 5 bytes; the link's own size would be the length of the path it
  // holds.
  EXPECT_EQ(*file_size(dir / "link"), 5u);
}

TEST(BufferedWriterTest, SmallWritesAreBufferedLargeOnesGoStraightThrough) {
  TempDir dir;
  const std::string path = dir / "out";
  std::string expected;
  {
    BufferedWriter writer(File::create(path).value(), 16);
    const std::string small = "0123456789";  // below capacity
    ASSERT_TRUE(writer.write(as_bytes(small)).ok());
    expected += small;
    // 10 bytes fit in the buffer of 16, so nothing has reached the file yet.
    EXPECT_EQ(test::read_whole_file(path), "");

    // Does not fit beside what is held: the held bytes go first.
    const std::string another = "abcdefghij";
    ASSERT_TRUE(writer.write(as_bytes(another)).ok());
    EXPECT_EQ(test::read_whole_file(path), expected);
    expected += another;

    const std::string large = test::random_bytes(100);
    // 100 bytes exceed the whole buffer. The 10 held ones must go out first to keep the order,
    // after which the file has all 120.
    ASSERT_TRUE(writer.write(as_bytes(large)).ok());
    expected += large;
    EXPECT_EQ(test::read_whole_file(path), expected);
    EXPECT_EQ(writer.position(), expected.size());

    ASSERT_TRUE(writer.write(as_bytes("tail")).ok());
    expected += "tail";
    // The position counts held bytes too: it is 124 here, while "tail" still waits in the buffer.
    EXPECT_EQ(writer.position(), expected.size());
  }
  // Released without a flush: the last bytes still arrive.
  EXPECT_EQ(test::read_whole_file(path), expected);
}

TEST(BufferedWriterTest, SeekFlushesAndOverwrites) {
  TempDir dir;
  const std::string path = dir / "out";
  {
    BufferedWriter writer(File::create(path).value(), 8192);
    ASSERT_TRUE(writer.write(as_bytes(std::string(100, '.'))).ok());
    // The held dots belong at offset 0, so they must be written before the file position moves;
    // flushed later, they would land at 10.
    ASSERT_TRUE(writer.seek(10).ok());
    EXPECT_EQ(test::read_whole_file(path), std::string(100, '.'));
    ASSERT_TRUE(writer.write(as_bytes("XYZ")).ok());
    EXPECT_EQ(writer.position(), 13u);
    ASSERT_TRUE(writer.flush().ok());
  }
  // Overwriting in the middle does not shorten the file: 10 + 3 + 87 bytes are still 100.
  EXPECT_EQ(test::read_whole_file(path), std::string(10, '.') + "XYZ" + std::string(87, '.'));
}

// A file size limit makes a flush stop part way; a later flush must pass on
// exactly the rest, neither repeating nor losing bytes.
TEST(BufferedWriterTest, FailedFlushKeepsWhatDidNotArrive) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file size limit (setrlimit) to make a write stop part way";
#else
  TempDir dir;
  const std::string path = dir / "out";
  struct sigaction ignore {}, previous;
  // By default SIGXFSZ ends the process; when it is ignored, the write that passes the limit fails
  // with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit original;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit limited = original;
  // Only the soft limit is lowered. The hard one stays, so the original can be restored without
  // privileges.
  limited.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  const std::string contents = test::random_bytes(120);
  BufferedWriter writer(File::create(path).value(), 64);
  // The first 60 bytes fit in the buffer of 64; the next 60 do not, which sends the first ones to
  // the file. The flush then gets 40 of the held 60 through before the limit of 100.
  ASSERT_TRUE(writer.write(as_bytes(contents).first(60)).ok());
  ASSERT_TRUE(writer.write(as_bytes(contents).subspan(60)).ok());
  auto failed = writer.flush();
  // Limit and signal handler belong to the whole process, so they are restored before the flush
  // result is judged; a failed assertion there would otherwise leave them changed for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
  sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "File too large (os error 27)");
  EXPECT_EQ(test::read_whole_file(path).size(), 100u);

  // Only the last 20 bytes may be sent now. Starting again at the front of the buffer would repeat
  // the 40 that arrived.
  ASSERT_TRUE(writer.flush().ok());
  EXPECT_EQ(test::read_whole_file(path), contents);
#endif
}

// A directory still to be made is asked about on the file system of the
// nearest one above it that exists; one that reports no size tells nothing.
TEST(FreeSpaceTest, OfTheNearestExistingDirectory) {
  test::TempDir dir;
  const std::optional<uint64_t> here = platform::free_space(dir.path().string());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  const std::optional<uint64_t> below = platform::free_space(dir / "not/yet/made");
  ASSERT_TRUE(below.has_value());
  // Others write to the same disk meanwhile: within 64 MiB of each other.
  EXPECT_LT(std::max(*here, *below) - std::min(*here, *below), uint64_t(64) << 20);
#ifdef __linux__
  // procfs reports a total size of zero. An empty result keeps that apart from a full disk, where
  // 0 bytes are free.
  EXPECT_EQ(platform::free_space("/proc"), std::nullopt);
#endif
}

TEST(CreateDirectoriesTest, CreatesMissingAncestorsAndAcceptsExisting) {
  TempDir dir;
  // The repeated path and "a/b" exist by the time they are asked for; the last two check that a
  // trailing or doubled separator is not taken for a directory to make.
  for (const std::string relative : {"a/b/c", "a/b/c", "a/b", "a/d/", "a//e/f"}) {
    SCOPED_TRACE(relative);
    ASSERT_TRUE(create_directories(dir / relative).ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / relative));
  }
}

TEST(CreateDirectoriesTest, FileInTheWayFails) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  struct Case {
    std::string relative;
    std::string text;
  };
  // The file itself is in the way in the first case. Below it POSIX reports that a parent is no
  // directory, at any depth, while Windows reports a path not found.
  const Case cases[] = {
      {"file", test::os_error_text("File exists (os error 17)", 183)},
      {"file/sub", test::os_error_text("Not a directory (os error 20)", 3)},
      {"file/sub/deeper", test::os_error_text("Not a directory (os error 20)", 3)},
  };
  for (const Case& c : cases) {
    auto status = create_directories(dir / c.relative);
    ASSERT_FALSE(status.ok()) << c.relative;
    EXPECT_EQ(status.error().text(), c.text) << c.relative;
  }
}

#ifndef _WIN32
// A link to nowhere stands where a parent should be: what making that parent
// met is the error, not the missing parent it leads to.
TEST(CreateDirectoriesTest, LinkToNowhereOnTheWayFails) {
  TempDir dir;
  // mkdir does not follow a link at the end of its path, so making "dangling" fails with EEXIST
  // although its target is missing.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  auto status = create_directories(dir / "dangling/sub");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "File exists (os error 17)");
}
#endif

TEST(MemoryMapTest, EmptyFileGivesEmptyMap) {
  TempDir dir;
  test::write_file(dir / "empty", "");
  // mmap refuses a length of zero, so an empty file must succeed without a real mapping. The File
  // is a temporary, gone by the next statement.
  auto map = MemoryMap::map_whole(*File::open_read(dir / "empty"));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 0u);
  EXPECT_TRUE(map->bytes().empty());
}

TEST(MemoryMapTest, MapOutlivesFileAndMoves) {
  TempDir dir;
  const std::string contents = test::random_bytes(10000);
  test::write_file(dir / "f", contents);
  MemoryMap moved;
  {
    auto file = File::open_read(dir / "f");
    auto map = MemoryMap::map_whole(*file);
    ASSERT_TRUE(map.ok());
    // A mapping stays valid after its descriptor is closed, so the map must not depend on the
    // File.
    file->close();
    moved = std::move(*map);
    // The source must give up its mapping: it is destroyed at the end of this block, and would
    // otherwise unmap the bytes that moved still reads.
    EXPECT_EQ(map->size(), 0u);
  }
  EXPECT_EQ(as_string(moved.bytes()), contents);
}

TEST(MemoryMapTest, ReleasedPagesReadBackTheFile) {
  TempDir dir;
  const std::string contents = test::random_bytes(300000);
  test::write_file(dir / "f", contents);
  auto map = MemoryMap::map_whole(*File::open_read(dir / "f"));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(as_string(map->bytes()), contents);
  // Ranges cut inside pages, across the end, and past it.
  map->release(100, 200000);
  // This range ends at 350000, 50000 past the end of the contents; the next one starts beyond it
  // altogether.
  map->release(250000, 100000);
  map->release(400000, 10);
  map->will_need(0, contents.size());
  EXPECT_EQ(as_string(map->bytes()), contents);
}

TEST(CopyFromMapTest, TruncatedPagesFailWithoutKillingTheProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses to truncate a mapped file; its in-page errors have their own case";
#else
  TempDir dir;
  // Asked at run time because page sizes differ between systems, and the offsets below must fall
  // on real page boundaries.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const std::string contents = test::random_bytes(4 * page);
  test::write_file(dir / "f", contents);
  auto file = File::open_read(dir / "f");
  auto map = MemoryMap::map_whole(*file);
  ASSERT_TRUE(map.ok());

  // The File above is open for reading only, and ftruncate needs a descriptor that can write.
  int writable = open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writable, 0);
  // One page of four remains. The map keeps its old size, but touching pages 1 to 3 now raises
  // SIGBUS.
  ASSERT_EQ(ftruncate(writable, off_t(page)), 0);
  close(writable);

  std::vector<uint8_t> out(2 * page);
  EXPECT_TRUE(copy_from_map(out.data(), map->bytes().data(), page));
  EXPECT_EQ(as_string({out.data(), page}), contents.substr(0, page));
  EXPECT_FALSE(copy_from_map(out.data(), map->bytes().data() + 2 * page, page));
  // Starting in a valid page and running into a lost one fails as well.
  EXPECT_FALSE(copy_from_map(out.data(), map->bytes().data() + page / 2, page + page / 2 + 1));
  // A valid copy after two failed ones shows that recovery leaves the thread able to copy again.
  // It ends exactly at the last valid byte.
  EXPECT_TRUE(copy_from_map(out.data(), map->bytes().data() + 10, page - 10));
  EXPECT_EQ(as_string({out.data(), page - 10}), contents.substr(10, page - 10));

  // Each thread finds its own way back.
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<uint8_t> mine(page);
      for (int round = 0; round < 50; ++round) {
        // Page 3 is lost, so every call has to fail. The threads fault at the same time, and a
        // return point shared between them would send one into another's stack.
        if (!copy_from_map(mine.data(), map->bytes().data() + 3 * page, page)) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads times 50 rounds.
  EXPECT_EQ(failed.load(), 200);
#endif
}

TEST(ClockTest, ReadsUnixSeconds) {
  using namespace std::chrono;
  // Both bounds are cut to whole seconds like the value itself, so the comparison holds even if a
  // second passes between the readings.
  auto before = uint64_t(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  uint64_t now = unix_time_seconds();
  auto after = uint64_t(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace plom::platform

// A NUL inside a path would make the system see a shorter, different path.
TEST(SystemPaths, PathsWithNulAreRefused) {
  plom::test::TempDir dir;
  // The std::string keeps the NUL and the "b" after it, while a C string made from it would end at
  // "a".
  const std::string path = (dir / "a") + std::string(1, '\0') + "b";
  const std::string expected = plom::test::os_error_text("Invalid argument (os error 22)", 123);
  auto created = plom::platform::File::create(path);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), expected);
  // A shortened path would have created "a", so its absence shows that nothing reached the system
  // under that name.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  auto opened = plom::platform::File::open_read(path);
  // Since "a" does not exist, a shortened path would fail here as well, but with "No such file";
  // the text tells the two apart.
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text(), expected);
  auto size = plom::platform::file_size(path);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().text(), expected);
  auto made = plom::platform::create_directories(path);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text(), expected);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}
