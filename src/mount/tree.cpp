#include "mount/tree.h"

#include <algorithm>
#include <unordered_map>

namespace plom {
namespace {

constexpr size_t NAME_MAX_BYTES = 255;

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX_BYTES &&
         name.find('\0') == std::string_view::npos;
}

bool valid_path(std::string_view path) {
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    if (!valid_name(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

MountNode make_node(uint64_t parent, std::string_view name, bool directory) {
  MountNode node;
  node.parent = parent;
  node.name = name;
  node.directory = directory;
  return node;
}

}  // namespace

MountTree MountTree::build(const Manifest& manifest) {
  MountTree tree;
  tree.nodes_.push_back(make_node(ROOT, {}, true));
  // Each node under the path up to and including its own name.
  std::unordered_map<std::string_view, uint64_t> by_path;
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& entry = manifest.files[i];
    const std::string_view path = entry.path();
    if (!valid_path(path)) continue;
    uint64_t parent = ROOT;
    for (size_t start = 0;;) {
      const size_t slash = path.find('/', start);
      const bool last = slash == std::string_view::npos;
      auto [found, added] = by_path.try_emplace(path.substr(0, slash), tree.nodes_.size() + ROOT);
      if (added) {
        tree.nodes_.push_back(make_node(parent, path.substr(start, last ? slash : slash - start), !last));
      }
      MountNode& node = tree.nodes_[found->second - ROOT];
      // A file in the way of a directory is hidden by it, and so is a file
      // stored where a directory is.
      if (last) {
        if (!node.directory) {
          node.file = i;
          node.size = entry.size;
          node.permissions = entry.permissions == EXECUTABLE_PERMISSIONS ? EXECUTABLE_PERMISSIONS
                                                                         : PLAIN_PERMISSIONS;
        }
        break;
      }
      if (!node.directory) node = make_node(node.parent, node.name, true);
      parent = found->second;
      start = slash + 1;
    }
  }
  for (size_t i = 1; i < tree.nodes_.size(); ++i) {
    MountNode& parent = tree.nodes_[tree.nodes_[i].parent - ROOT];
    parent.entries.emplace_back(tree.nodes_[i].name, i + ROOT);
    if (tree.nodes_[i].directory) ++parent.subdirectories;
  }
  for (MountNode& node : tree.nodes_) std::sort(node.entries.begin(), node.entries.end());
  return tree;
}

const MountNode* MountTree::node(uint64_t inode) const {
  if (inode < ROOT || inode - ROOT >= nodes_.size()) return nullptr;
  return &nodes_[inode - ROOT];
}

std::optional<uint64_t> MountTree::lookup(uint64_t directory, std::string_view name) const {
  const MountNode* parent = node(directory);
  if (parent == nullptr || !parent->directory) return std::nullopt;
  auto found = std::lower_bound(parent->entries.begin(), parent->entries.end(), name,
                                [](const MountNode::Entry& entry, std::string_view key) { return entry.first < key; });
  if (found == parent->entries.end() || found->first != name) return std::nullopt;
  return found->second;
}

}  // namespace plom
