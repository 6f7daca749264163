// Extraction of archives that record their tree: the outcome on every thread
// count, files streamed through a partial name given their mode and time,
// and hard links where the file system refuses them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "archive_builder.h"
#include "platform/units.h"
#include "read/extract.h"
#include "read_test_support.h"

namespace plom {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::TempDir;

#ifndef _WIN32
// Nanoseconds since the epoch, with every digit below the second in use: 1,600,000,000 s and
// 123,456,789 ns. A time restored only to the second or the microsecond would therefore fail the
// comparisons.
constexpr int64_t TIME = 1'600'000'000'123'456'789;

// Kind, mode bits, modification time and content or target of every entry
// below `root`, links not followed.
using Snapshot = std::map<std::string, std::tuple<char, unsigned, int64_t, std::string>>;
// Paths are keyed relative to `root`, so trees extracted to different places compare equal, and
// the map keeps them sorted. Directories must still be readable here, and modes must not have been
// changed since the extraction.
Snapshot snapshot(const fs::path& root) {
  Snapshot found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat info;
    EXPECT_EQ(::lstat(item.path().c_str(), &info), 0);
    // Whatever is neither a link nor a directory counts as a file, and its content is read.
    const char kind = S_ISLNK(info.st_mode) ? 'l' : S_ISDIR(info.st_mode) ? 'd' : 'f';
    const std::string what = kind == 'l'   ? fs::read_symlink(item.path()).string()
                             : kind == 'f' ? test::read_whole_file(item.path().string())
                                           : std::string();
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    found[item.path().lexically_relative(root).string()] = {kind, unsigned(info.st_mode & 07777),
                                                      int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                                                      what};
  }
  return found;
}

// Small files of three modes in two directories, one file streamed (larger
// than what is read in memory), a hard link to it, and links.
ArchiveBuilder tree_builder() {
  ArchiveBuilder builder;
  // The index decides everything about a file: 4 gives d0/f4 with 400 bytes, mode 0640 and time
  // TIME + 4. File 0 is empty, and the index as seed makes the content repeatable.
  for (int i = 0; i < 200; ++i) {
    FileEntry& file = builder.add_file("d" + std::to_string(i % 2) + "/f" + std::to_string(i),
                                       test::random_bytes(size_t(i) * 100, uint32_t(i)));
    file.has_metadata = true;
    file.permissions = (i % 3 == 0 ? 0600 : i % 3 == 1 ? 0640 : 0755);
    file.mtime_ns = TIME + i;
  }
  // Both names get the same bytes, as they stand for one file. Coming after the 200 small files,
  // they are entries 200 and 201.
  const std::string large = test::random_bytes(5 * MiB, 7);
  for (const char* path : {"big/large", "big/again"}) {
    FileEntry& file = builder.add_file(path, large);
    file.has_metadata = true;
    file.permissions = 0700;
    file.mtime_ns = TIME;
  }
  TreeMetadata tree;
  // "d1" has no write permission, so an ordinary user can fill it only before its mode is set.
  // Directory times likewise have to come last, since creating an entry updates them. "empty"
  // holds no file and exists only through its record here.
  tree.directories = {{"d0", 0750, TIME}, {"d1", 0555, TIME}, {"big", 0711, TIME}, {"empty", 0700, TIME}};
  tree.links = {{"d0/l", "f0", TIME}, {"lib", "d1", TIME}, {"big/dangling", "gone", TIME}};
  // Entry 201, big/again, is a further name of entry 200, big/large. These are positions in the
  // order of the add_file calls, so adding files ahead of them means changing both numbers.
  tree.hard_links = {{201, 200}};
  builder.tree = tree;
  return builder;
}

TEST(ParallelExtract, TreeTheSameForEveryThreadCount) {
  const ArchiveBuilder builder = tree_builder();
  TempDir dir;
  MappedArchive archive = test::open_built(builder, dir);
  std::optional<Snapshot> first;
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    const fs::path out = dir / ("out" + std::to_string(threads));
    // A new cache each round keeps the second extraction from being served blocks the first one
    // left behind.
    BlockCache cache(1 * MiB);
    const Status extracted = extract_all(archive, out.string(), cache, {threads});
    ASSERT_TRUE(extracted.ok()) << extracted.error().render();
    const Snapshot found = snapshot(out);
    // Done after the snapshot, which must see 0555. Without write permission on the directory, an
    // ordinary user could not delete the files in it afterwards.
    fs::permissions(out / "d1", fs::perms::owner_all);
    if (!first) {
      first = found;
      continue;
    }
    EXPECT_EQ(found, *first);
  }
  // Equal snapshots would also result from two runs wrong in the same way, so some entries are
  // checked against the recorded values.
  const auto& large = first->at("big/large");
  EXPECT_EQ(std::get<1>(large), 0700u);
  EXPECT_EQ(std::get<2>(large), TIME);
  EXPECT_EQ(std::get<1>(first->at("d1")), 0555u);
  EXPECT_EQ(std::get<2>(first->at("d1")), TIME);
  EXPECT_EQ(std::get<3>(first->at("lib")), "d1");
  struct stat one, other;
  ASSERT_EQ(::stat((dir / "out1/big/large").c_str(), &one), 0);
  ASSERT_EQ(::stat((dir / "out1/big/again").c_str(), &other), 0);
  EXPECT_EQ(one.st_ino, other.st_ino);
  EXPECT_EQ(one.st_nlink, 2u);
}

TEST(ExtractTree, MembersSelectEntriesAndWhatLiesBelowThem) {
  const ArchiveBuilder builder = tree_builder();
  TempDir dir;
  MappedArchive archive = test::open_built(builder, dir);
  struct Case {
    std::vector<std::string> members;
    std::vector<std::string> written;  // every path below the output
  };
  // Expected paths are in sorted order, as the snapshot yields them. "d0/f1?" takes exactly one
  // more character, and d0 holds even numbers only, hence f10 to f18 without f100. "lib" is
  // written as a link without bringing in its target d1.
  const Case cases[] = {
      {{"d0/f0"}, {"d0", "d0/f0"}},
      {{"big"}, {"big", "big/again", "big/dangling", "big/large"}},
      // Its first name left out, a hard link is a file of its own.
      {{"big/again"}, {"big", "big/again"}},
      {{"d0/f1?", "d0/l"}, {"d0", "d0/f10", "d0/f12", "d0/f14", "d0/f16", "d0/f18", "d0/l"}},
      {{"**/dangling", "lib", "empty/"}, {"big", "big/dangling", "empty", "lib"}},
      {{"d0/f0", "d0/f0"}, {"d0", "d0/f0"}},
      {{}, {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members.empty() ? "(none)" : c.members[0]);
    const fs::path out = dir / ("out" + std::to_string(round++));
    BlockCache cache(1 * MiB);
    ExtractOptions options;
    // An empty list selects nothing, unlike options left at their defaults, with which the whole
    // tree is extracted.
    options.members = c.members;
    const Status extracted = extract_all(archive, out.string(), cache, {4}, options);
    ASSERT_TRUE(extracted.ok()) << extracted.error().render();
    std::vector<std::string> written;
    // The iterator in snapshot throws on a missing directory, and a selection of nothing need not
    // create one.
    if (fs::exists(out)) {
      for (const auto& [path, entry] : snapshot(out)) written.push_back(path);
    }
    EXPECT_EQ(written, c.written);
  }
  // The numbers are positions in `cases`: out1 is {"big"} and out2 is {"big/again"}. Reordering
  // the cases breaks these checks.
  EXPECT_EQ(test::read_whole_file(dir / "out2/big/again"), test::read_whole_file(dir / "out1/big/large"));
  struct stat one, other;
  ASSERT_EQ(::stat((dir / "out1/big/large").c_str(), &one), 0);
  ASSERT_EQ(::stat((dir / "out1/big/again").c_str(), &other), 0);
  EXPECT_EQ(one.st_ino, other.st_ino);
  // A selected directory keeps its recorded mode; a parent made on the way
  // does not.
  EXPECT_EQ(std::get<1>(snapshot(dir / "out1").at("big")), 0711u);
  EXPECT_NE(std::get<1>(snapshot(dir / "out0").at("d0")), 0750u);
}

TEST(ExtractTree, MemberThatNamesNothingStopsBeforeAnyWrite) {
  TempDir dir;
  MappedArchive archive = test::open_built(tree_builder(), dir);
  BlockCache cache(1 * MiB);
  ExtractOptions options;
  // The first member does match, so writing entries as members are resolved would leave an output
  // directory. Of the two that fail, the error names the earlier.
  options.members = std::vector<std::string>{"d0/f0", "d0/nothing*", "missing"};
  const Status extracted = extract_all(archive, dir / "out", cache, {4}, options);
  ASSERT_FALSE(extracted.ok());
  EXPECT_EQ(extracted.error().render(), "Entry not found in archive: d0/nothing*");
  EXPECT_FALSE(fs::exists(dir / "out"));
}
#endif

#ifdef __linux__
// In a child whose link(2) and linkat(2) fail with `error`, as a file system
// without hard links makes them fail: the extraction's outcome, 0 for
// success.
int extract_without_hard_links(const MappedArchive& archive, const fs::path& out, int error) {
  // A seccomp filter cannot be removed once installed, so it goes into a child and the test
  // process keeps its working links.
  const pid_t child = ::fork();
  if (child == 0) {
    // Jumps count the instructions to skip. From the linkat test, 2 passes over the link test and
    // the ALLOW; from the link test, 1 passes over the ALLOW. Both land on the ERRNO return. The
    // #else line keeps the length the same, so the offsets hold where there is no link call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 2, 0),
#ifdef __NR_link
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 1, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(error) & SECCOMP_RET_DATA)),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    // Without the no-new-privileges flag the kernel refuses a filter from an unprivileged process.
    // Exit code 2 keeps a failed setup apart from a failed extraction, which gives 1.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    BlockCache cache(1 * MiB);
    ::_exit(extract_all(archive, out.string(), cache, {1}).ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which matches no expected outcome.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExtractTree, HardLinksWrittenAsCopiesWhereTheFileSystemRefusesThem) {
  const ArchiveBuilder builder = tree_builder();
  TempDir dir;
  MappedArchive archive = test::open_built(builder, dir);
  for (int error : {EPERM, EXDEV, EMLINK, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    const fs::path out = dir / ("out" + std::to_string(error));
    ASSERT_EQ(extract_without_hard_links(archive, out, error), 0);
    struct stat one, other;
    ASSERT_EQ(::stat((out / "big/large").c_str(), &one), 0);
    ASSERT_EQ(::stat((out / "big/again").c_str(), &other), 0);
    // Separate inodes with one link each show that a copy was made, and the copy must still carry
    // the mode and content of the first name.
    EXPECT_NE(one.st_ino, other.st_ino);
    EXPECT_EQ(other.st_nlink, 1u);
    EXPECT_EQ((other.st_mode & 07777), 0700u);
    EXPECT_EQ(test::read_whole_file((out / "big/again").string()), test::read_whole_file((out / "big/large").string()));
    fs::permissions(out / "d1", fs::perms::owner_all);
  }
  // Any other error of the link is the extraction's.
  EXPECT_EQ(extract_without_hard_links(archive, dir / "other", EACCES), 1);
  // This throws if the directory is missing, so the failed extraction must have got as far as
  // creating it.
  fs::permissions(dir / "other", fs::perms::owner_all);
}
#endif

}  // namespace
}  // namespace plom
