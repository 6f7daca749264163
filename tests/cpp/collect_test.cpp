/*
 * Tests the walk that lists the input files of an archive and the reading of those files
 * afterwards. Small trees are made in a temporary directory, walked, and compared as sorted lists
 * of archive path, source path and size. The cases cover links, exclusion patterns, names that are
 * not valid UTF-8, clashing archive paths and directories that cannot be listed. The last tests
 * read or open single files from a hand-made InputFile, because a file may have changed since it
 * was listed. Cases that need POSIX names, permissions or pipes skip themselves on Windows.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/path.h"
#include "test_support.h"
#include "write/collect.h"

namespace plom {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// U+FFFD in UTF-8, which stands in archive paths for bytes that are not valid UTF-8.
constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// A path below `root` as the walk writes it: `relative` with each "/" turned
// into the system's separator.
std::string walked(const std::string& root, std::string relative) {
  std::replace(relative.begin(), relative.end(), '/', platform::PATH_SEPARATOR);
  return root + platform::PATH_SEPARATOR + relative;
}

// (archive_path, source_path, listed_size), sorted: the walk order is the
// file system's own.
using Collected = std::vector<std::tuple<std::string, std::string, uint64_t>>;

Collected collect_sorted(const std::string& input_dir) {
  auto files = collect_input_files(input_dir);
  EXPECT_TRUE(files) << files.error().render();
  Collected collected;
  if (!files) return collected;
  for (size_t i = 0; i < files->size(); ++i) {
    collected.emplace_back(files->archive_path(i), files->source_path(i), files->listed_size(i));
  }
  // Tuples compare by archive path first, so expected lists are written in the byte order of their
  // archive paths.
  std::sort(collected.begin(), collected.end());
  return collected;
}

TEST(CollectTest, RegularFilesWithTheirArchivePathsAndListedSizes) {
  TempDir dir;
  std::string root = dir / "in";
  write_file(root + "/top.txt", "top");
  write_file(root + "/sub/dir/name.TXT", "nested!");
  write_file(root + "/sub/empty", "");
  // On POSIX the backslash is part of one file's name, on Windows it separates a directory from a
  // file. Both come to the archive path sub/back/slash.
  write_file(root + "/sub/back\\slash", "b");
  fs::create_directories(root + "/only/directories/here");
  // Links are never collected; where the system refuses to make them,
  // there is simply nothing to leave out.
  test::make_symlink(root + "/top.txt", root + "/link-to-file");
  test::make_symlink(root + "/sub", root + "/link-to-dir", true);
  test::make_symlink(root + "/nowhere", root + "/dangling");

  Collected expected = {
      {"sub/back/slash", walked(root, "sub/back\\slash"), 1},
      {"sub/dir/name.TXT", walked(root, "sub/dir/name.TXT"), 7},
      {"sub/empty", walked(root, "sub/empty"), 0},
      {"top.txt", walked(root, "top.txt"), 3},
  };
  EXPECT_EQ(collect_sorted(root), expected);
  // A trailing separator on the root changes no archive path.
  Collected with_separator = collect_sorted(root + "/");
  ASSERT_EQ(with_separator.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(std::get<0>(with_separator[i]), std::get<0>(expected[i]));
}

TEST(CollectTest, ExclusionPatterns) {
  TempDir dir;
  const std::string root = dir / "in";
  for (const char* file : {"a.py", "a.pyc", "pkg/b.pyc", "pkg/__pycache__/c.pyc", "__pycache__/d", "build/e",
                           "src/build/f", "src/build.txt", "docs/x1.md", "docs/x2.md", "docs/sub/x3.md", "[x].txt"}) {
    write_file(root + "/" + file, "x");
  }
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {{}, {}},
      // Without "/": any component, files and directories alike.
      {{"*.pyc"}, {"a.pyc", "pkg/b.pyc", "pkg/__pycache__/c.pyc"}},
      {{"__pycache__"}, {"__pycache__/d", "pkg/__pycache__/c.pyc"}},
      {{"build"}, {"build/e", "src/build/f"}},
      // A trailing "/": directories only, from the top.
      {{"build/"}, {"build/e"}},
      {{"src/build/"}, {"src/build/f"}},
      // With "/": the whole path from the top; "*" stays within a component.
      {{"docs/*.md"}, {"docs/x1.md", "docs/x2.md"}},
      {{"docs/*"}, {"docs/x1.md", "docs/x2.md", "docs/sub/x3.md"}},
      {{"*/b.pyc"}, {"pkg/b.pyc"}},
      {{"/a.py"}, {"a.py"}},
      {{"docs/x?.md", "a.py*"}, {"a.py", "a.pyc", "docs/x1.md", "docs/x2.md"}},
      {{"docs/x[!1].md"}, {"docs/x2.md"}},
      {{"[[]x]*"}, {"[x].txt"}},
      // "**": any number of directories, none included.
      {{"docs/**/*.md"}, {"docs/x1.md", "docs/x2.md", "docs/sub/x3.md"}},
      {{"**/*.md"}, {"docs/x1.md", "docs/x2.md", "docs/sub/x3.md"}},
      {{"**/build/"}, {"build/e", "src/build/f"}},
      {{"src/**"}, {"src/build/f", "src/build.txt"}},
      {{"nothing"}, {}},
  };
  Collected all = collect_sorted(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns.empty() ? "(none)" : c.patterns[0]);
    auto files = collect_input_files(root, MAX_MANIFEST_BODY_SIZE, ExclusionRules(c.patterns));
    ASSERT_TRUE(files) << files.error().render();
    std::vector<std::string> collected;
    for (size_t i = 0; i < files->size(); ++i) collected.emplace_back(files->archive_path(i));
    std::vector<std::string> expected;
    // What should remain is the full listing less the paths named in the case, so a file dropped
    // by mistake fails as surely as one kept by mistake. The order of `all` carries over, and only
    // the other list needs sorting.
    for (const auto& [path, source, size] : all) {
      if (std::find(c.left_out.begin(), c.left_out.end(), path) == c.left_out.end()) expected.push_back(path);
    }
    std::sort(collected.begin(), collected.end());
    EXPECT_EQ(collected, expected);
  }
}

TEST(CollectTest, InvalidUtf8InNamesBecomesReplacementCharacters) {
#ifdef _WIN32
  GTEST_SKIP() << "names of bytes are POSIX; UTF-16 names have their own case";
#endif
  TempDir dir;
  std::string root = dir / "in";
  write_file(root + "/bad\xFF.txt", "x");
  write_file(root + "/caf\xC3\xA9", "y");
  // The source path must keep the raw byte, or the file could not be opened again, while the
  // archive path gets the replacement. A name that is valid UTF-8 passes unchanged.
  EXPECT_EQ(collect_sorted(root), (Collected{
                                      {std::string("bad") + REPLACEMENT + ".txt", root + "/bad\xFF.txt", 1},
                                      {"caf\xC3\xA9", root + "/caf\xC3\xA9", 1},
                                  }));
}

TEST(CollectTest, ArchivePathBelowRoot) {
  struct Case {
    std::string root;
    std::string path;
    std::string expected;
  };
  const std::string r = REPLACEMENT;
  // None of these paths needs to exist. They are compared by component, so a doubled separator in
  // the root still matches. Among the ill-formed bytes, E2 82 begins a valid sequence that breaks
  // off, which gives one replacement, and the x after it is kept. C0 can start nothing, so C0 AF
  // gives two. E0 9F 80 gives three, because E0 needs A0 or higher next, and F4 90 80 80 would lie
  // past U+10FFFF and gives four.
  const Case cases[] = {
      {"in", "in/a/b", "a/b"},
      {"in/", "in/a", "a"},
      {"./in", "./in/a", "a"},
      {".", "./a", "a"},
      {"/abs/in", "/abs/in/a", "a"},
      {"in//x", "in/x/a", "a"},
      {"in", "in", ""},
      {"in", "in/a\\b", "a/b"},
      // Each maximal ill-formed subsequence becomes one U+FFFD.
      {"in", "in/\xFF", r},
      {"in", "in/\xE2\x82x", r + "x"},
      {"in", "in/\xF0\x9F\x98", r},
      {"in", "in/\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r},
      {"in", "in/\xC0\xAF", r + r},
      // A surrogate: three bytes on POSIX, one UTF-16 code unit on Windows.
      {"in", "in/\xED\xA0\x80", platform::NAMES_ARE_UTF16 ? r : r + r + r},
      {"in", "in/\xF4\x90\x80\x80", r + r + r + r},
      {"in", "in/\x80\x80", r + r},
      {"in", "in/\xE0\x9F\x80", r + r + r},
      {"in", "in/\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.path);
    auto path = archive_path_below(c.root, c.path);
    ASSERT_TRUE(path) << path.error().render();
    EXPECT_EQ(*path, c.expected);
  }
}

TEST(CollectTest, PathOutsideRootFailsWithStripPrefix) {
  // `in` is a prefix of the text `inside/a` but not of its components, and `in/a` is longer than
  // the path it is meant to hold.
  for (auto [root, path] : {std::pair{"in", "inside/a"}, std::pair{"in/a", "in"}, std::pair{"in", "out/a"}}) {
    SCOPED_TRACE(std::string(root) + " | " + path);
    auto below = archive_path_below(root, path);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().render(), "strip prefix: prefix not found");
  }
}

TEST(CollectTest, TwoFilesWithOneArchivePathFailCollection) {
#ifdef _WIN32
  GTEST_SKIP() << "names of bytes and backslashes within names are POSIX's; UTF-16 names have their own case";
#endif
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string path;
  };
  // Both names in a case differ on disk and become equal only after conversion. Collection has to
  // fail then, since one archive path could not tell the two files apart.
  const Case cases[] = {
      {"invalid UTF-8", {"x\xFF.txt", "x\xFE.txt"}, std::string("x") + REPLACEMENT + ".txt"},
      {"backslash", {"sub/back\\slash", "sub/back/slash"}, "sub/back/slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& file : c.files) write_file(dir / ("in/" + file), "x");
    auto files = collect_input_files(dir / "in");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().render(), "Two input files map to archive path " + c.path);
  }
}

TEST(CollectTest, RootThatIsALinkOrAFile) {
  TempDir dir;
  write_file(dir / "tree/a.txt", "aa");
  write_file(dir / "plain.bin", "12345");
  // A root that is itself a file yields one entry with an empty archive path, as nothing is left
  // below the root. It is checked before the links so that it also runs where links cannot be
  // made.
  EXPECT_EQ(collect_sorted(dir / "plain.bin"), (Collected{{"", dir / "plain.bin", 5}}));
  if (!test::make_symlink(dir / "tree", dir / "tree-link", true) ||
      !test::make_symlink(dir / "plain.bin", dir / "file-link")) {
    GTEST_SKIP() << "the system refuses to make symbolic links";
  }
  // A link given as the root is followed to a directory, and source paths go through the link's
  // name. A link to a file as the root yields nothing, without an error.
  EXPECT_EQ(collect_sorted(dir / "tree-link"), (Collected{{"a.txt", walked(dir / "tree-link", "a.txt"), 2}}));
  EXPECT_EQ(collect_sorted(dir / "file-link"), Collected{});
}

TEST(CollectTest, EmptyTreesYieldNothing) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "dirs/a/b");
  EXPECT_EQ(collect_sorted(dir / "empty"), Collected{});
  EXPECT_EQ(collect_sorted(dir / "dirs"), Collected{});
}

TEST(CollectTest, MissingInputDirNamesItAndShowsTheErrorTwice) {
  TempDir dir;
  std::string missing = dir / "missing";
  auto files = collect_input_files(missing);
  ASSERT_FALSE(files);
  const std::string error = test::os_error_text("No such file or directory (os error 2)", 2);
  EXPECT_EQ(files.error().render(), "IO error for operation on " + missing + ": " + error + ": " + error);
}

TEST(CollectTest, UnlistableDirectoryInsideTheTreeEndsCollection) {
#ifdef _WIN32
  GTEST_SKIP() << "takes away POSIX permissions";
#else
  if (geteuid() == 0) GTEST_SKIP() << "root lists every directory";
#endif
  TempDir dir;
  write_file(dir / "in/locked/a", "");
  fs::permissions(dir / "in/locked", fs::perms::none);
  auto files = collect_input_files(dir / "in");
  // Access is given back before the first assertion that can return, since the temporary directory
  // could not be emptied of a locked subdirectory.
  fs::permissions(dir / "in/locked", fs::perms::owner_all);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().render(), "IO error for operation on " + (dir / "in/locked") +
                                        ": Permission denied (os error 13)"
                                        ": Permission denied (os error 13)");
}

TEST(CollectTest, ReadReplacesTheBufferWithTheBytesOnDisk) {
  TempDir dir;
  write_file(dir / "long", std::string(5000, 'L'));
  write_file(dir / "short", "now longer than listed");
  // One buffer serves both reads. The second file has 22 bytes, so anything left of the 5000
  // before it would show in the size or the text.
  ByteBuffer out;
  ASSERT_TRUE(read_small_input_file(InputFile{dir / "long", "long", 5000}, out));
  EXPECT_EQ(out.size(), 5000u);
  // The listed size is only what the walk saw; the bytes read count.
  ASSERT_TRUE(read_small_input_file(InputFile{dir / "short", "short", 3}, out));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "now longer than listed");
}

TEST(CollectTest, ReadOfAFileWhoseSizeReadsZeroEndsAtItsEndOrTheLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "needs /proc and a named pipe in the file system";
#else
  ByteBuffer out;
  // A /proc file lists as empty, yet has bytes.
  if (fs::exists("/proc/self/status")) {
    ASSERT_TRUE(read_small_input_file(InputFile{"/proc/self/status", "status", 0}, out));
    EXPECT_NE(std::string(reinterpret_cast<const char*>(out.data()), out.size()).find("Name:"), std::string::npos);
  }
  // One that never ends: a pipe fed as long as anyone reads it.
  TempDir dir;
  const std::string fifo = dir / "endless";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a named pipe for writing blocks until a reader opens it, so the writing has to run on
  // a second thread.
  std::thread feeder([&] {
    ::signal(SIGPIPE, SIG_IGN);
    int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string block(65536, 'z');
    // With SIGPIPE ignored, a write after the reader has closed returns -1 and ends the loop. The
    // signal's default action would end the whole test process.
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  });
  auto read = read_small_input_file(InputFile{fifo, "endless", 0}, out);
  // This returns only once the read above has closed its end of the pipe; an end left open would
  // keep the feeder blocked in its write.
  feeder.join();
  ASSERT_TRUE(read) << read.error().render();
  // Reaching the limit is no failure: the read succeeds and holds exactly that many bytes.
  EXPECT_EQ(out.size(), UNSIZED_READ_LIMIT);
#endif
}

TEST(CollectTest, OpeningGivesThePermissionsToStore) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no executable bits; every file stores 0644";
#endif
  TempDir dir;
  struct Case {
    fs::perms mode;
    uint64_t permissions;
  };
  // In octal, 420 is 0644 and 493 is 0755. One executable bit for anyone is enough for 0755, as
  // with the mode 0401. The mode 04420 shows that set-uid and the group's write bit are not
  // carried over.
  const Case cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, 420},
      {fs::perms::owner_all, 493},
      {fs::perms::owner_read | fs::perms::others_exec, 493},
      {fs::perms::owner_read | fs::perms::set_uid | fs::perms::group_write, 420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    write_file(dir / "f", "x");
    fs::permissions(dir / "f", c.mode);
    auto opened = open_input_file(InputFile{dir / "f", "f", 1}, UINT64_MAX);
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(opened->status.permissions, c.permissions);
    // Some modes leave the owner no write access, so the file is removed and made anew instead of
    // being opened again for writing.
    fs::remove(dir / "f");
  }
}

TEST(CollectTest, ReadFailuresNameTheArchivePath) {
  TempDir dir;
  fs::create_directories(dir / "now-a-directory");
  struct Case {
    InputFile file;
    std::string message;
  };
  // These stand for files that vanished or changed kind after being listed. The message carries
  // the archive path, not the path on disk.
  const Case cases[] = {
      {{dir / "gone", "sub/gone", 4},
       "reading sub/gone: " + test::os_error_text("No such file or directory (os error 2)", 2)},
      {{dir / "now-a-directory", "was/a/file", 4},
       "reading was/a/file: " + test::os_error_text("Is a directory (os error 21)", 5)},
  };
  ByteBuffer out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.source_path);
    auto read = read_small_input_file(c.file, out);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().render(), c.message);
  }
}

TEST(CollectTest, ReadOfAFileWithoutPermission) {
#ifdef _WIN32
  GTEST_SKIP() << "takes away POSIX permissions";
#else
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file; the cases above cover read failures";
#endif
  TempDir dir;
  write_file(dir / "secret", "s");
  fs::permissions(dir / "secret", fs::perms::none);
  ByteBuffer out;
  auto read = read_small_input_file(InputFile{dir / "secret", "secret", 1}, out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().render(), "reading secret: Permission denied (os error 13)");
}

}  // namespace
}  // namespace plom
