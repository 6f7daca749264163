// The tree a mount shows: directories from the stored paths and the tree
// the archive records, files with their sizes, modes and times, symbolic
// links, hard links sharing an inode, names that cannot be directory
// entries left out.
#include "mount/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plom {
namespace {

// Every node below the root, depth first in name order: "dir/ mode" for a
// directory, "name size mode #manifest-position" for a file (" xN" when N
// names show it), "name -> target" for a link, modes in decimal, then
// " @mtime" where one is recorded.
void render(const MountTree& tree, uint64_t inode, const std::string& prefix, std::vector<std::string>& out) {
  // Only directories are descended into, so the recursion ends at files and links. A directory
  // without entries still gives its own line, as "empty/ 488 @12" does.
  for (const auto& [name, child] : tree.node(inode)->entries) {
    const MountNode& node = *tree.node(child);
    // Looking a name up must give the inode that the entry list holds, so every test that renders
    // a tree also checks lookup on each of its names.
    EXPECT_EQ(tree.lookup(inode, name), child);
    const std::string path = prefix + std::string(name);
    // The time is optional: a directory that exists only because a path runs through it has none,
    // as in "b/ 493" beside "a/ 448 @11".
    const std::string time = node.mtime_ns ? " @" + std::to_string(*node.mtime_ns) : "";
    switch (node.kind) {
      case MountNode::Kind::directory:
        // Only a directory is held to one parent: a hard-linked file can be an entry of several
        // directories, as #1 is of a and b below.
        EXPECT_EQ(node.parent, inode);
        out.push_back(path + "/ " + std::to_string(node.mode) + time);
        render(tree, child, path + "/", out);
        break;
      case MountNode::Kind::file:
        // Names that share an inode print the same manifest position, so a/again and b/third both
        // show #1.
        out.push_back(path + " " + std::to_string(node.size) + " " + std::to_string(node.mode) + " #" +
                      std::to_string(node.file) + (node.names > 1 ? " x" + std::to_string(node.names) : "") +
                      time);
        break;
      case MountNode::Kind::symlink:
        // A link's line leaves out the mode, so it is checked here instead.
        EXPECT_EQ(node.mode, 0777u);
        out.push_back(path + " -> " + std::string(node.target) + time);
        break;
    }
  }
}

std::vector<std::string> rendered(const Manifest& manifest) {
  const MountTree tree = MountTree::build(manifest);
  std::vector<std::string> out;
  render(tree, MountTree::ROOT, "", out);
  return out;
}

// Renders entries that carry only a path, size and permissions: has_metadata is not set and no
// tree is recorded, so no times appear.
std::vector<std::string> tree_of(const std::vector<std::pair<std::string, uint64_t>>& paths) {
  Manifest manifest;
  for (const auto& [path, permissions] : paths) {
    FileEntry& entry = manifest.files.emplace_back();
    entry.set_path(path);
    // The path's length serves as the size, so an expected line can be checked against its path:
    // "b/c/y" shows 5.
    entry.size = path.size();
    entry.permissions = permissions;
  }
  return rendered(manifest);
}

constexpr uint64_t PLAIN = PLAIN_PERMISSIONS;      // 420 in the rendering
constexpr uint64_t EXEC = EXECUTABLE_PERMISSIONS;  // 493

struct TreeCase {
  const char* name;
  std::vector<std::pair<std::string, uint64_t>> paths;
  std::vector<std::string> expected;
};

TEST(MountTree, BuildsDirectoriesFilesAndModes) {
  // A name of 255 bytes is still shown and one of 256 is dropped. The long name is the ninth path
  // of its case, hence #8: entries left out keep their place in the manifest's numbering.
  const std::string longest(255, 'n');
  const std::string too_long = longest + "n";
  const std::vector<TreeCase> cases = {
      {"nested, in name order",
       {{"b/x", PLAIN}, {"a", EXEC}, {"b/c/y", PLAIN}},
       {"a 1 493 #1", "b/ 493", "b/c/ 493", "b/c/y 5 420 #2", "b/x 3 420 #0"}},
      {"a later entry of the same path is shown", {{"f", PLAIN}, {"f", EXEC}}, {"f 1 493 #1"}},
      {"a directory wins over a file of its name, either order",
       {{"d", PLAIN}, {"d/e", PLAIN}, {"g/h", PLAIN}, {"g", PLAIN}},
       {"d/ 493", "d/e 3 420 #1", "g/ 493", "g/h 3 420 #2"}},
      {"names no directory can hold are left out",
       {{"", PLAIN}, {"/abs", PLAIN}, {"a//b", PLAIN}, {"./c", PLAIN}, {"d/..", PLAIN}, {"e/", PLAIN},
        {std::string("nul\0x", 5), PLAIN}, {too_long, PLAIN}, {longest, PLAIN}},
       {longest + " 255 420 #8"}},
      {"other stored permissions are plain", {{"f", 0777}}, {"f 1 420 #0"}},
  };
  for (const TreeCase& c : cases) EXPECT_EQ(tree_of(c.paths), c.expected) << c.name;
}

TEST(MountTree, ShowsTheRecordedTree) {
  Manifest manifest;
  // With has_metadata set the stored mode is shown as it is, where the table above turns 0777 into
  // a plain 420.
  auto add_file = [&](const char* path, uint64_t mode, int64_t mtime_ns) {
    FileEntry& entry = manifest.files.emplace_back();
    entry.set_path(path);
    entry.size = 1;
    entry.permissions = mode;
    entry.mtime_ns = mtime_ns;
    entry.has_metadata = true;
  };
  // The bit above the usual nine survives: 04750 is 2048 + 448 + 40 = 2536 in the rendering.
  add_file("bin/tool", 04750, 5);   // #0
  add_file("a/secret", 0600, -7);   // #1, before 1970
  add_file("a/again", 0600, -7);    // #2, a hard link of #1
  add_file("b/third", 0600, -7);    // #3, another
  add_file("c", 0644, 1);           // #4
  add_file("c", 0640, 2);           // #5, the later entry of its path
  add_file("d", 0644, 3);           // #6, hidden by a directory
  manifest.tree.emplace();
  // A recorded directory brings its own mode and time, while b and bin, named only by file paths,
  // get 493 and no time. Recording d hides file #6. The path with ".." is dropped whole, so not
  // even "bad" appears.
  manifest.tree->directories = {{"a", 0700, 11}, {"empty", 0750, 12}, {"d", 0711, 13}, {"bad/../x", 0755, 14}};
  // A target is kept as written, ".." included, and need not exist. A link gives way to a file or
  // directory of its name, and deep is created just to hold its link.
  manifest.tree->links = {{"lib.so", "bin/../a/secret", 21}, {"c", "hidden by the file", 22},
                          {"empty", "hidden by the directory", 23}, {"deep/dangling", "/nowhere", 24}};
  // Each pair gives a position in files and the one it links to. #1, #2 and #3 leave three names
  // on one inode, hence x3; #4 and #5 have the same path, so one name remains and no count is
  // printed.
  manifest.tree->hard_links = {{2, 1}, {3, 1}, {5, 4}};  // #5 -> #4: c shows #5 alone
  EXPECT_EQ(rendered(manifest), (std::vector<std::string>{
                                    "a/ 448 @11",
                                    "a/again 1 384 #1 x3 @-7",
                                    "a/secret 1 384 #1 x3 @-7",
                                    "b/ 493",
                                    "b/third 1 384 #1 x3 @-7",
                                    "bin/ 493",
                                    "bin/tool 1 2536 #0 @5",
                                    "c 1 416 #5 @2",
                                    "d/ 457 @13",
                                    "deep/ 493",
                                    "deep/dangling -> /nowhere @24",
                                    "empty/ 488 @12",
                                    "lib.so -> bin/../a/secret @21",
                                }));
}

TEST(MountTree, CountsSubdirectoriesAndRefusesWhatIsNotThere) {
  Manifest manifest;
  for (const char* path : {"a/x", "b/y", "b/z", "f"}) manifest.files.emplace_back().set_path(path);
  const MountTree tree = MountTree::build(manifest);
  // The root, directories a and b, and the four files make seven inodes; 0 and 8 below fall just
  // outside them.
  EXPECT_EQ(tree.inodes(), 7u);
  const MountNode& root = *tree.node(MountTree::ROOT);
  EXPECT_TRUE(root.directory());
  EXPECT_EQ(root.parent, MountTree::ROOT);
  // Counts a and b but not the file f.
  EXPECT_EQ(root.subdirectories, 2u);
  EXPECT_EQ(tree.node(0), nullptr);
  EXPECT_EQ(tree.node(8), nullptr);
  EXPECT_EQ(tree.lookup(MountTree::ROOT, "missing"), std::nullopt);
  EXPECT_EQ(tree.lookup(*tree.lookup(MountTree::ROOT, "f"), "x"), std::nullopt);  // a file has no entries
  EXPECT_EQ(tree.lookup(99, "f"), std::nullopt);
}

TEST(MountTree, ListsEntriesInTheOrderTheArchiveFirstNamesThem) {
  // As a walk packs a tree: a directory's files, then its subdirectories'.
  Manifest manifest;
  // m takes its place when m/q first names it, ahead of a; m/b coming later does not move it.
  for (const char* path : {"z", "m/q", "a", "m/b", "c/d"}) manifest.files.emplace_back().set_path(path);
  const MountTree tree = MountTree::build(manifest);
  // The listing holds indexes into entries, which stay in name order. For the root, entries are a,
  // c, m, z and the listing 3, 2, 0, 1 gives z, m, a, c.
  auto listed = [&](uint64_t directory) {
    const MountNode& node = *tree.node(directory);
    std::vector<std::string> names;
    for (const size_t at : node.listing) names.emplace_back(node.entries[at].first);
    return names;
  };
  EXPECT_EQ(listed(MountTree::ROOT), (std::vector<std::string>{"z", "m", "a", "c"}));
  EXPECT_EQ(listed(*tree.lookup(MountTree::ROOT, "m")), (std::vector<std::string>{"q", "b"}));
}

}  // namespace
}  // namespace plom
