/*
 * Checks DirectoryWalker against a second, independent listing made with std::filesystem. Most
 * tests build a tree, list it with reference_walk, drain the walker through next() and compare the
 * two as vectors of Seen, so order, depth, type and size all count. The reference starts below the
 * root, so tests add the root's own entry at depth 0 themselves. The tree must stay unchanged
 * between the two listings, except where a test deletes a directory on purpose. status() and
 * link_target() take no path: they speak of the entry next() returned last, so they are called
 * before the walk moves on.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/walk.h"
#include "test_support.h"

namespace plom::platform {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// One walk entry as a plain value with equality, so that whole walks can be compared at once. The
// defaults describe something that is neither file, directory nor link, such as a named pipe, and
// the size stays 0 for everything but regular files.
struct Seen {
  std::string path;
  size_t depth = 0;
  EntryType type = EntryType::other;
  uint64_t size = 0;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print an entry readably when two walks differ; the type appears as its number.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.path << " depth " << seen.depth << " type " << int(seen.type) << " size " << seen.size;
}

// What the walk must produce below `directory`, worked out independently
// with the standard library: pre-order, each directory in the order the
// system lists it.
void reference_walk(const std::string& directory, size_t depth, std::vector<Seen>& out) {
  // The names are collected first, so the iterator is gone before the recursion starts and only
  // one directory is open at a time, however deep the tree.
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  for (const std::string& name : names) {
    // Joined as text and not with fs::path, because the result is compared character by character
    // with the walker's paths.
    std::string path = directory + PATH_SEPARATOR + name;
    // symlink_status judges the link itself. With fs::status a link to a directory would look like
    // a directory and be descended into.
    const fs::file_status status = fs::symlink_status(path);
    Seen seen{path, depth};
    if (fs::is_regular_file(status)) seen = {path, depth, EntryType::regular_file, uint64_t(fs::file_size(path))};
    if (fs::is_directory(status)) seen.type = EntryType::directory;
    if (fs::is_symlink(status)) seen.type = EntryType::link;
    // Added before the recursion, which makes the order pre-order: a directory, then everything
    // below it, then its next sibling.
    out.push_back(seen);
    if (seen.type == EntryType::directory) reference_walk(path, depth + 1, out);
  }
}

// Entries directly in the root get depth 1; the root itself is not included.
std::vector<Seen> reference_below(const std::string& root) {
  std::vector<Seen> out;
  reference_walk(root, 1, out);
  return out;
}

// Every entry, expecting no errors.
std::vector<Seen> walk_all(const std::string& root) {
  std::vector<Seen> out;
  DirectoryWalker walker(root);
  // An empty optional ends the walk, whereas an error is an item of its own, after which the walk
  // may still go on. That is why the error branch continues instead of leaving the loop.
  while (auto item = walker.next()) {
    if (!item->ok()) {
      ADD_FAILURE() << "walk error at " << item->error().path.value_or("?") << ": " << item->error().error.text();
      continue;
    }
    out.push_back({item->value().path, item->value().depth, item->value().type, item->value().size});
  }
  return out;
}

// Exchanges the leading `from` of each path for `to`: with "/t/real" and "/t/link",
// "/t/real/file0" becomes "/t/link/file0". Every path must begin with `from`, which is not
// checked.
std::vector<Seen> with_root(std::vector<Seen> below, const std::string& from, const std::string& to) {
  for (Seen& seen : below) seen.path = to + seen.path.substr(from.size());
  return below;
}

// Many names per directory, so that listing order and name order differ;
// one branch deeper than the handle limit, with siblings on every level.
void build_tree(const std::string& root) {
  // file0 to file19 hold 0 to 19 bytes, so each has its own size and an entry given another file's
  // size is noticed.
  for (int i = 0; i < 20; ++i) test::write_file(root + "/file" + std::to_string(i), std::string(size_t(i), 'x'));
  test::write_file(root + "/empty", "");
  for (int i = 0; i < 4; ++i) {
    fs::create_directories(root + "/dir" + std::to_string(i) + "/inner");
    test::write_file(root + "/dir" + std::to_string(i) + "/inner/leaf", "leaf");
  }
  fs::create_directory(root + "/empty_dir");
  std::string deep = root;
  // Each level gets three files and a side branch next to the directory that leads further down.
  // After coming back from below, the walker may therefore still have siblings to list, also in a
  // directory whose handle it had to give up.
  for (int level = 0; level < 14; ++level) {
    for (int i = 0; i < 3; ++i) test::write_file(deep + "/f" + std::to_string(i), std::to_string(level));
    fs::create_directories(deep + "/side" + std::to_string(level) + "/more");
    test::write_file(deep + "/side" + std::to_string(level) + "/more/g", "g");
    deep += "/level" + std::to_string(level);
    fs::create_directory(deep);
  }
  test::write_file(deep + "/bottom", "bottom");
}

TEST(WalkTest, PreOrderInListingOrder) {
  TempDir dir;
  const std::string root = dir / "tree";
  build_tree(root);
  std::vector<Seen> expected = reference_below(root);
  std::vector<Seen> top_level;
  // Only one directory's entries can show its listing order; deeper paths would mix several
  // listings.
  std::copy_if(expected.begin(), expected.end(), std::back_inserter(top_level),
               [](const Seen& s) { return s.depth == 1; });
  // NTFS (and wine) list every directory in name order.
  if (PATH_SEPARATOR == '/') {
    // A condition on the fixture, not on the walker: if the system happened to list by name, a
    // walker that sorts would pass the comparison below as well.
    ASSERT_FALSE(std::is_sorted(top_level.begin(), top_level.end(),
                                [](const Seen& a, const Seen& b) { return a.path < b.path; }))
        << "listing order happens to be name order; the tree does not tell them apart";
  }
  expected.insert(expected.begin(), Seen{root, 0, EntryType::directory});
  EXPECT_EQ(walk_all(root), expected);
}

TEST(WalkTest, RootEndingInSeparatorGetsNoSecondOne) {
  TempDir dir;
  const std::string root = dir / "tree";
  build_tree(root);
  const std::string with_separator = root + PATH_SEPARATOR;
  // The paths from reference_below already hold exactly one separator after the root, so this
  // leaves them unchanged; a walker that added a second one would differ from every one of them.
  std::vector<Seen> expected = with_root(reference_below(root), with_separator, with_separator);
  // The root's own entry keeps the trailing separator, just as it was passed in.
  expected.insert(expected.begin(), Seen{with_separator, 0, EntryType::directory});
  EXPECT_EQ(walk_all(with_separator), expected);
}

TEST(WalkTest, NeverHoldsMoreThanTheLimitOfDirectoryHandles) {
#ifdef _WIN32
  GTEST_SKIP() << "counts open descriptors in /proc/self/fd";
#endif
  TempDir dir;
  const std::string root = dir / "tree";
  build_tree(root);
  // Listing /proc/self/fd opens a descriptor of its own. It is counted in both `before` and the
  // later values, so it cancels out in the difference.
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  auto most = before;
  size_t entries = 0;
  DirectoryWalker walker(root);
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->ok());
    ++entries;
    most = std::max(most, open_descriptors());
  }
  // The extra one is the root. Checking the count shows that giving up handles loses and repeats
  // no entry.
  EXPECT_EQ(entries, reference_below(root).size() + 1);
  // Equality, not an upper bound: the tree must also be nested deeply enough to reach the limit,
  // or the test would prove nothing. Raising the limit may therefore call for a deeper tree.
  EXPECT_EQ(size_t(most - before), DirectoryWalker::MAX_OPEN_DIRECTORIES);
}

TEST(WalkTest, LinksInsideAreReportedNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX links and a named pipe; Windows links and junctions have their own case";
#else
  TempDir dir;
  const std::string root = dir / "tree";
  test::write_file(root + "/target_dir/inside", "in");
  test::write_file(root + "/target_file", "12345");
  fs::create_symlink(root + "/target_dir", root + "/dir_link");
  fs::create_symlink(root + "/target_file", root + "/file_link");
  fs::create_symlink(root + "/nowhere", root + "/dangling");
  // A pipe is neither file, directory nor link. Opening one for reading normally waits for a
  // writer, so a walker that opened it would hang here.
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);

  std::vector<Seen> seen = walk_all(root);
  auto find = [&](const std::string& name) {
    return std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == root + "/" + name; });
  };
  for (const char* link : {"dir_link", "file_link", "dangling"}) {
    ASSERT_NE(find(link), seen.end()) << link;
    // The size is 0 even for file_link, whose target holds 5 bytes.
    EXPECT_EQ(*find(link), (Seen{root + "/" + link, 1, EntryType::link, 0}));
  }
  EXPECT_EQ(*find("pipe"), (Seen{root + "/pipe", 1, EntryType::other, 0}));
  // This path could only appear if the walk had gone through the link.
  EXPECT_EQ(find("dir_link/inside"), seen.end());
  std::vector<Seen> expected = reference_below(root);
  expected.insert(expected.begin(), Seen{root, 0, EntryType::directory});
  EXPECT_EQ(seen, expected);
#endif
}

TEST(WalkTest, RootLinkToDirectoryIsWalkedUnderTheLinksName) {
  TempDir dir;
  const std::string real = dir / "real";
  const std::string link = dir / "link";
  build_tree(real);
  if (!test::make_symlink(real, link, true)) GTEST_SKIP() << "the system refuses to make symbolic links";
  std::vector<Seen> expected = with_root(reference_below(real), real, link);
  // The root is reported as a link although its contents follow at depth 1 and below. A link
  // deeper in the tree is reported the same way but not entered.
  expected.insert(expected.begin(), Seen{link, 0, EntryType::link});
  EXPECT_EQ(walk_all(link), expected);
}

TEST(WalkTest, RootThatIsNoDirectoryIsTheOnlyEntry) {
#ifdef _WIN32
  GTEST_SKIP() << "a POSIX link and named pipe as roots; Windows has its own case";
#else
  TempDir dir;
  test::write_file(dir / "file", "123");
  fs::create_symlink(dir / "file", dir / "file_link");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const Seen cases[] = {
      {dir / "file", 0, EntryType::regular_file, 3},
      {dir / "file_link", 0, EntryType::link, 0},
      {dir / "pipe", 0, EntryType::other, 0},
  };
  // The link to the 3-byte file has size 0 and type link, and in each case nothing follows the
  // root.
  for (const Seen& root : cases) EXPECT_EQ(walk_all(root.path), std::vector<Seen>{root});
#endif
}

TEST(WalkTest, MissingRootIsAnErrorNamingIt) {
  TempDir dir;
  // A dangling link as root must fail like a missing one, although a dangling link inside a tree
  // is an ordinary entry. It is tried only where links can be made.
  std::vector<std::string> roots = {dir / "missing"};
  if (test::make_symlink(dir / "nowhere", dir / "dangling")) roots.push_back(dir / "dangling");
  for (const std::string& root : roots) {
    DirectoryWalker walker(root);
    auto item = walker.next();
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->ok());
    EXPECT_EQ(item->error().path, root);
    EXPECT_EQ(item->error().error.text(), test::os_error_text("No such file or directory (os error 2)", 2));
    // With no root there is nothing to go on to, so the error is the only item.
    EXPECT_FALSE(walker.next().has_value());
  }
}

// A directory that vanishes between being listed and being entered gives an
// error naming it; the walk then goes on with its siblings.
TEST(WalkTest, ErrorInsideTheTreeDoesNotEndTheWalk) {
  TempDir dir;
  const std::string root = dir / "tree";
  build_tree(root);
  const std::string doomed = root + PATH_SEPARATOR + "dir2";
  std::vector<Seen> expected = reference_below(root);
  // The prefix ends in a separator, so only what lies below dir2 is dropped. dir2 itself stays
  // expected, since it is reported before it is entered.
  std::erase_if(expected, [&](const Seen& s) { return s.path.starts_with(doomed + PATH_SEPARATOR); });

  std::vector<Seen> seen;
  std::vector<std::string> errors;
  DirectoryWalker walker(root);
  while (auto item = walker.next()) {
    if (!item->ok()) {
      errors.push_back(item->error().path.value_or("") + ": " + item->error().error.text());
      continue;
    }
    if (item->value().depth == 0) continue;
    seen.push_back({item->value().path, item->value().depth, item->value().type, item->value().size});
    // Deleted after its entry was handed out and before the next call to next(), which is the one
    // that tries to enter it.
    if (item->value().path == doomed) fs::remove_all(doomed);
  }
  EXPECT_EQ(errors,
            std::vector<std::string>{doomed + ": " + test::os_error_text("No such file or directory (os error 2)", 3)});
  EXPECT_EQ(seen, expected);
}

#ifndef _WIN32
// Every entry's status and every link's target as the walk tells them,
// against lstat and readlink of its path; deep enough that some listings
// are given up, so both ways of reaching an entry are taken.
TEST(WalkTest, StatusAndLinkTargetOfEachEntryAsTheSystemHoldsThem) {
  TempDir dir;
  const std::string root = dir / "tree";
  std::string deep = root;
  for (size_t i = 0; i < DirectoryWalker::MAX_OPEN_DIRECTORIES + 3; ++i) {
    deep += "/d" + std::to_string(i);
    test::write_file(deep + "/file", "x");
    // The target contains the level's number, so a link resolved in the wrong directory would give
    // a different text.
    fs::create_symlink("../../" + std::to_string(i) + "/nowhere", deep + "/link");
  }
  test::write_file(root + "/a", "12345");
  // Mode and time are set after the content, because a later write would change the time again.
  ASSERT_EQ(::chmod((root + "/a").c_str(), 04750), 0);
  // Seconds are negative while nanoseconds count forward: -2 s + 123456789 ns is -1876543211 ns,
  // which the walker must give as one signed number.
  const timespec times[2] = {{-2, 123456789}, {-2, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/a").c_str(), times, 0), 0);
  fs::create_hard_link(root + "/a", root + "/d0/hard");
  fs::create_symlink("/d0", root + "/to_dir");
  struct stat expected_a;
  ASSERT_EQ(::lstat((root + "/a").c_str(), &expected_a), 0);

  DirectoryWalker walker(root);
  size_t links = 0;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->ok());
    const WalkEntry& entry = **item;
    SCOPED_TRACE(entry.path);
    auto status = walker.status();
    ASSERT_TRUE(status.ok()) << status.error().text();
    struct stat info;
    ASSERT_EQ(::lstat(entry.path.c_str(), &info), 0);
    // The mask drops the file type and keeps the permissions with the set-uid, set-gid and sticky
    // bits, so 04750 survives whole.
    EXPECT_EQ(status->mode, info.st_mode & 07777);
    EXPECT_EQ(status->mtime_ns, int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec);
    EXPECT_EQ(status->device, info.st_dev);
    EXPECT_EQ(status->inode, info.st_ino);
    EXPECT_EQ(status->link_count, info.st_nlink);
    if (entry.type != EntryType::link) continue;
    ++links;
    auto target = walker.link_target();
    ASSERT_TRUE(target.ok()) << target.error().text();
    EXPECT_EQ(*target, fs::read_symlink(entry.path).string());
  }
  // One link on each of the MAX_OPEN_DIRECTORIES + 3 levels, and to_dir in the root.
  EXPECT_EQ(links, DirectoryWalker::MAX_OPEN_DIRECTORIES + 4);
  // The file with two names, its set-uid bit and its time before 1970.
  EXPECT_EQ(expected_a.st_nlink, 2u);
  EXPECT_EQ(expected_a.st_mode & 07777, 04750u);
}

TEST(WalkTest, LinkTargetOfAnEntryThatIsNoLinkIsAnError) {
  TempDir dir;
  test::write_file(dir / "tree/file", "x");
  DirectoryWalker walker(dir / "tree");
  ASSERT_TRUE(walker.next());
  // The first call returned the root; this one moves on to the file, the entry link_target() is
  // then asked about.
  ASSERT_TRUE(walker.next());
  auto target = walker.link_target();
  ASSERT_FALSE(target.ok());
  // The code readlink gives for a path that is not a symbolic link.
  EXPECT_EQ(target.error().code, EINVAL);
}
#endif

}  // namespace
}  // namespace plom::platform
