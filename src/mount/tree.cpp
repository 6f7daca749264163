#include "mount/tree.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "read/listing.h"

namespace plom {
namespace {

constexpr size_t NAME_MAX_BYTES = 255;

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX_BYTES &&
         name.find('\0') == std::string_view::npos;
}

bool valid_path(std::string_view path) {
  // A leading, trailing or doubled slash gives an empty component, so "/a", "a/" and "a//b" all
  // fail.
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    if (!valid_name(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

MountNode make_node(uint64_t parent, std::string_view name, MountNode::Kind kind) {
  MountNode node;
  node.parent = parent;
  node.name = name;
  node.kind = kind;
  node.mode = kind == MountNode::Kind::symlink ? LINK_MODE : DIRECTORY_MODE;
  return node;
}

}  // namespace

MountTree MountTree::build(const Manifest& manifest) {
  MountTree tree;
  tree.nodes_.push_back(make_node(ROOT, {}, MountNode::Kind::directory));
  // Each node under the path up to and including its own name.
  std::unordered_map<std::string_view, uint64_t> by_path;
  // The node of `path` and whether it is new, made with its parents where
  // missing: a file or link in the way of a directory is hidden by it.
  // Null for a path no directory can hold.
  auto place = [&](std::string_view path, MountNode::Kind kind) -> std::pair<MountNode*, bool> {
    if (!valid_path(path)) return {nullptr, false};
    uint64_t parent = ROOT;
    for (size_t start = 0;;) {
      const size_t slash = path.find('/', start);
      const bool last = slash == std::string_view::npos;
      auto [found, added] = by_path.try_emplace(path.substr(0, slash), tree.nodes_.size() + ROOT);
      if (added) {
        tree.nodes_.push_back(make_node(parent, path.substr(start, last ? slash : slash - start),
                                        last ? kind : MountNode::Kind::directory));
      }
      MountNode& node = tree.nodes_[found->second - ROOT];
      if (last) return {&node, added};
      if (!node.directory()) node = make_node(node.parent, node.name, MountNode::Kind::directory);
      parent = found->second;
      start = slash + 1;
    }
  };
  // The inode that shows each file entry, while it does (a later entry of
  // its path takes the node over).
  std::vector<uint64_t> shown(manifest.files.size(), 0);
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& entry = manifest.files[i];
    auto [node, added] = place(entry.path(), MountNode::Kind::file);
    // A file stored where a directory is, is hidden by it too.
    if (node == nullptr || node->directory()) continue;
    node->file = i;
    node->size = entry.size;
    node->mode = file_mode(entry);
    node->mtime_ns = entry.has_metadata ? std::optional<int64_t>(entry.mtime_ns) : std::nullopt;
    shown[i] = uint64_t(node - tree.nodes_.data()) + ROOT;
  }
  auto showing = [&](size_t file) -> uint64_t {
    if (file >= shown.size() || shown[file] == 0) return 0;
    const MountNode& node = tree.nodes_[shown[file] - ROOT];
    return node.kind == MountNode::Kind::file && node.file == file ? shown[file] : 0;
  };
  if (manifest.tree) {
    for (const DirectoryEntry& directory : manifest.tree->directories) {
      auto [node, added] = place(directory.path, MountNode::Kind::directory);
      if (node == nullptr) continue;
      if (!node->directory()) *node = make_node(node->parent, node->name, MountNode::Kind::directory);
      node->mode = directory.mode;
      node->mtime_ns = directory.mtime_ns;
    }
    for (const LinkEntry& link : manifest.tree->links) {
      auto [node, added] = place(link.path, MountNode::Kind::symlink);
      if (node == nullptr || !added) continue;
      node->target = link.target;
      node->mtime_ns = link.mtime_ns;
    }
  }
  // A hard link's name shows its first name's inode, where both are shown
  // as the files they record; its own node is then left unlisted.
  std::vector<uint64_t> alias(tree.nodes_.size(), 0);
  if (manifest.tree) {
    for (const HardLink& link : manifest.tree->hard_links) {
      const uint64_t name = showing(link.file);
      const uint64_t first = showing(link.first);
      if (link.first < link.file && name != 0 && first != 0) alias[name - ROOT] = first;
    }
  }
  // Each alias names an earlier file's node, so the chain ends.
  auto inode_of = [&](size_t i) {
    uint64_t inode = i + ROOT;
    while (alias[inode - ROOT] != 0) inode = alias[inode - ROOT];
    return inode;
  };
  for (size_t i = 1; i < tree.nodes_.size(); ++i) {
    MountNode& parent = tree.nodes_[tree.nodes_[i].parent - ROOT];
    const uint64_t inode = inode_of(i);
    parent.entries.emplace_back(tree.nodes_[i].name, inode);
    if (tree.nodes_[i].directory()) ++parent.subdirectories;
    if (inode != i + ROOT) ++tree.nodes_[inode - ROOT].names;
  }
  // The entries are in the order their nodes were made, which is that of
  // the file table, then the recorded directories and links.
  std::vector<size_t> by_name;
  for (MountNode& node : tree.nodes_) {
    by_name.resize(node.entries.size());
    std::iota(by_name.begin(), by_name.end(), size_t(0));
    std::sort(by_name.begin(), by_name.end(),
              [&](size_t a, size_t b) { return node.entries[a].first < node.entries[b].first; });
    std::vector<MountNode::Entry> sorted;
    sorted.reserve(node.entries.size());
    node.listing.resize(node.entries.size());
    for (size_t i = 0; i < by_name.size(); ++i) {
      sorted.push_back(node.entries[by_name[i]]);
      node.listing[by_name[i]] = i;
    }
    node.entries = std::move(sorted);
  }
  return tree;
}

const MountNode* MountTree::node(uint64_t inode) const {
  // Checking against ROOT first keeps the subtraction from wrapping on inode 0.
  if (inode < ROOT || inode - ROOT >= nodes_.size()) return nullptr;
  return &nodes_[inode - ROOT];
}

std::optional<uint64_t> MountTree::lookup(uint64_t directory, std::string_view name) const {
  const MountNode* parent = node(directory);
  if (parent == nullptr || !parent->directory()) return std::nullopt;
  auto found = std::lower_bound(parent->entries.begin(), parent->entries.end(), name,
                                [](const MountNode::Entry& entry, std::string_view key) { return entry.first < key; });
  if (found == parent->entries.end() || found->first != name) return std::nullopt;
  return found->second;
}

}  // namespace plom
