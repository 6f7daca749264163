// The tree a mount shows: directories from the stored paths, files with
// their sizes and modes, names that cannot be directory entries left out.
#include "mount/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plom {
namespace {

// Every node below the root, depth first in name order: "dir/" for a
// directory, "name size mode #manifest-position" for a file.
void render(const MountTree& tree, uint64_t inode, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [name, child] : tree.node(inode)->entries) {
    const MountNode& node = *tree.node(child);
    EXPECT_EQ(node.parent, inode);
    EXPECT_EQ(tree.lookup(inode, name), child);
    const std::string path = prefix + std::string(name);
    if (node.directory) {
      out.push_back(path + "/");
      render(tree, child, path + "/", out);
    } else {
      out.push_back(path + " " + std::to_string(node.size) + " " + std::to_string(node.permissions) + " #" +
                    std::to_string(node.file));
    }
  }
}

std::vector<std::string> tree_of(const std::vector<std::pair<std::string, uint64_t>>& paths) {
  Manifest manifest;
  for (const auto& [path, permissions] : paths) {
    FileEntry& entry = manifest.files.emplace_back();
    entry.set_path(path);
    entry.size = path.size();
    entry.permissions = permissions;
  }
  const MountTree tree = MountTree::build(manifest);
  std::vector<std::string> out;
  render(tree, MountTree::ROOT, "", out);
  return out;
}

constexpr uint64_t PLAIN = PLAIN_PERMISSIONS;      // 420 in the rendering
constexpr uint64_t EXEC = EXECUTABLE_PERMISSIONS;  // 493

struct TreeCase {
  const char* name;
  std::vector<std::pair<std::string, uint64_t>> paths;
  std::vector<std::string> expected;
};

TEST(MountTree, BuildsDirectoriesFilesAndModes) {
  const std::string longest(255, 'n');
  const std::string too_long = longest + "n";
  const std::vector<TreeCase> cases = {
      {"nested, in name order",
       {{"b/x", PLAIN}, {"a", EXEC}, {"b/c/y", PLAIN}},
       {"a 1 493 #1", "b/", "b/c/", "b/c/y 5 420 #2", "b/x 3 420 #0"}},
      {"a later entry of the same path is shown", {{"f", PLAIN}, {"f", EXEC}}, {"f 1 493 #1"}},
      {"a directory wins over a file of its name, either order",
       {{"d", PLAIN}, {"d/e", PLAIN}, {"g/h", PLAIN}, {"g", PLAIN}},
       {"d/", "d/e 3 420 #1", "g/", "g/h 3 420 #2"}},
      {"names no directory can hold are left out",
       {{"", PLAIN}, {"/abs", PLAIN}, {"a//b", PLAIN}, {"./c", PLAIN}, {"d/..", PLAIN}, {"e/", PLAIN},
        {std::string("nul\0x", 5), PLAIN}, {too_long, PLAIN}, {longest, PLAIN}},
       {longest + " 255 420 #8"}},
      {"other stored permissions are plain", {{"f", 0777}}, {"f 1 420 #0"}},
  };
  for (const TreeCase& c : cases) EXPECT_EQ(tree_of(c.paths), c.expected) << c.name;
}

TEST(MountTree, CountsSubdirectoriesAndRefusesWhatIsNotThere) {
  Manifest manifest;
  for (const char* path : {"a/x", "b/y", "b/z", "f"}) manifest.files.emplace_back().set_path(path);
  const MountTree tree = MountTree::build(manifest);
  EXPECT_EQ(tree.inodes(), 7u);
  const MountNode& root = *tree.node(MountTree::ROOT);
  EXPECT_TRUE(root.directory);
  EXPECT_EQ(root.parent, MountTree::ROOT);
  EXPECT_EQ(root.subdirectories, 2u);
  EXPECT_EQ(tree.node(0), nullptr);
  EXPECT_EQ(tree.node(8), nullptr);
  EXPECT_EQ(tree.lookup(MountTree::ROOT, "missing"), std::nullopt);
  EXPECT_EQ(tree.lookup(*tree.lookup(MountTree::ROOT, "f"), "x"), std::nullopt);  // a file has no entries
  EXPECT_EQ(tree.lookup(99, "f"), std::nullopt);
}

}  // namespace
}  // namespace plom
