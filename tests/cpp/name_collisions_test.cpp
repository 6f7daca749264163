/*
 * Runs tables of paths through two finders and compares short text codes of what they report.
 * find_name_collisions looks at file entries alone and marks each as alone, named again or
 * neither. find_tree_names sets file entries against a tree's recorded directories and links, and
 * gives the first collision and which directories hold files. Both give results by position, so
 * the order of the paths in a case matters.
 */
#include "read/name_collisions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path.h"

namespace plom {
namespace {

// Each entry's outcome: 'a' alone, 'n' named again (so never alone), '.'
// neither: its path cannot be vouched for, or it meets another entry's way.
struct NamesCase {
  const char* what;
  std::vector<std::string> paths;
  // One letter per path, in the order of paths.
  std::string expected;
};

std::string outcomes(const std::vector<std::string>& paths) {
  std::vector<FileEntry> files(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) files[i].set_path(paths[i]);
  const NameCollisions collisions = find_name_collisions(files);
  std::string got;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The two marks exclude each other; an entry may have neither, which gives '.'.
    EXPECT_FALSE(collisions.alone[i] && collisions.named_again[i]) << paths[i];
    got += collisions.named_again[i] ? 'n' : collisions.alone[i] ? 'a' : '.';
  }
  return got;
}

// Comparing and vouching are separate. "a//b" and "a/b" reduce to one path and are both 'n', while
// "./a" with nothing to meet is still '.', because its spelling alone keeps it from being vouched
// for. A file that another path needs as a directory costs both entries their 'a', but neither
// becomes 'n'.
TEST(NameCollisions, WhichEntriesNoOtherCanReach) {
  const std::vector<NamesCase> cases = {
      {"distinct names", {"a", "b", "d/c"}, "aaa"},
      {"one path stored twice", {"a/b", "c", "a/b"}, "nan"},
      {"three times", {"x", "x", "x"}, "nnn"},
      {"ASCII letters in either case", {"Read.ME", "read.me", "other"}, "nna"},
      {"a name that is a directory of another", {"d", "d/f"}, ".."},
      {"the same, the file later", {"d/f", "d"}, ".."},
      {"a file on the way further up", {"a", "a/b/c", "a/x"}, "..."},
      {"a directory shared by files", {"a/b/c", "a/b/d", "a/e"}, "aaa"},
      {"a name that only starts like a directory", {"a/b", "a/bc", "ab"}, "aaa"},
      {"nested prefixes", {"p/q/r/s", "p/q", "p/q/t"}, "..."},
      {"\".\" names nothing", {"./a", "b"}, ".a"},
      {"\".\" inside a path", {"a/./b", "a/b"}, "nn"},
      {"an empty component", {"a//b", "a/b"}, "nn"},
      {"\"..\" is never vouched for", {"../x", "y/../z", "z"}, "..a"},
      {"trailing dots and spaces", {"a.", "a ", "a"}, "nnn"},
      {"a trailing dot alone", {"b.", "c"}, ".a"},
      {"a backslash separates too", {"a\\b", "a/b"}, "nn"},
      {"a backslash directory", {"d\\f", "d"}, ".."},
      {"a colon", {"c:d", "e"}, ".a"},
      {"a control byte", {std::string("a\x01"), "b"}, ".a"},
      {"non-ASCII compares byte for byte, never alone",
       {"\xc3\xa9", "\xc3\x89", "e"}, "..a"},
      {"non-ASCII twice", {"\xc3\xa9", "\xc3\xa9"}, "nn"},
      {"a non-ASCII file on a plain one's way", {"\xc3\xa9", "\xc3\xa9/f"}, ".."},
      {"an empty path", {"", "a"}, ".a"},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcomes(c.paths), c.expected);
  }
}

// A tree's first collision as "link L|O", "directory D|O", or "" for none.
struct TreeNamesCase {
  const char* what;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  std::vector<std::string> links;
  std::string expected;
};

// Two files at one path are not reported here, nor is a directory stored twice, but a link stored
// twice is. A backslash separates only where the platform's separator is not '/', unlike in the
// table above, where it separates everywhere.
TEST(TreeCollisions, NothingAtOrThroughALinkNoDirectoryAtAFile) {
  const std::vector<TreeNamesCase> cases = {
      {"apart", {"a/f", "b"}, {"a", "c"}, {"a/l", "c/m"}, ""},
      {"a link on a file", {"f"}, {}, {"f"}, "link f|f"},
      {"a link on a directory", {}, {"d"}, {"d"}, "link d|d"},
      {"a file through a link", {"d/x/y"}, {}, {"d"}, "link d|d/x/y"},
      {"a link through a link", {}, {}, {"d/l", "d"}, "link d|d/l"},
      {"a link stored twice", {}, {}, {"l", "l"}, "link l|l"},
      {"\".\" and empty components name the same", {"d//./x"}, {}, {"./d"}, "link ./d|d//./x"},
      {"a directory on a file", {"f"}, {"f"}, {}, "directory f|f"},
      {"a directory below a file", {"f"}, {"f/d/e"}, {}, "directory f/d/e|f"},
      {"a directory stored twice", {}, {"d", "d"}, {}, ""},
      {"a name that only starts like the link", {"ab", "a.b/c"}, {}, {"a"}, ""},
      {"two files at one path stay extraction's", {"f", "f", "f/g"}, {}, {}, ""},
      {"paths on this system's separators only", {"d\\x"}, {}, {"d"}, platform::PATH_SEPARATOR == '/' ? "" : "link d|d\\x"},
  };
  for (const TreeNamesCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileEntry> files(c.files.size());
    for (size_t i = 0; i < files.size(); ++i) files[i].set_path(c.files[i]);
    TreeMetadata tree;
    // The modes, times and link target are filler; the expected results depend on the paths alone.
    for (const std::string& path : c.directories) tree.directories.push_back({path, 0755, 0});
    for (const std::string& path : c.links) tree.links.push_back({path, "t", 0});
    const std::optional<TreeCollision> found = find_tree_names(files, tree).collision;
    std::string got;
    if (found) {
      // Both paths come back in their stored spelling, though they are compared in reduced form:
      // "./d" against "d//./x" gives "link ./d|d//./x". The link or directory at fault comes
      // first, then the entry it meets.
      got = std::string(found->kind == TreeCollision::Kind::link ? "link " : "directory ") +
            std::string(found->path) + "|" + std::string(found->other);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TreeCollisions, WhichDirectoriesHoldFiles) {
  std::vector<FileEntry> files(3);
  files[0].set_path("a/b/f");
  files[1].set_path("a/b/g");
  files[2].set_path("c//./h");
  TreeMetadata tree;
  for (const char* path : {"a", "a/b", "a/e", "c", "d"}) tree.directories.push_back({path, 0755, 0});
  // One flag per recorded directory, in their order. A file at any depth counts, so a/b/f marks
  // both a and a/b, and "c//./h" marks c; a/e and d have no file below them.
  EXPECT_EQ(find_tree_names(files, tree).holds_files, (std::vector<bool>{true, true, false, true, false}));
}

}  // namespace
}  // namespace plom
