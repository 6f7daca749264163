// The directory tree a mounted archive shows, built once from its manifest:
// one inode per stored file and per directory its paths pass through, each
// directory's entries sorted by name. Names view the manifest's paths, so
// the tree must not outlive the archive it was built from.
//
// A path with an empty, "." or ".." component names nothing a directory can
// hold and is left out; where two entries share a path the later one is
// shown, as reading by path finds it; a name that is both a file and a
// directory some path passes through is the directory. Names longer than a
// directory entry may be (255 bytes) or holding a NUL are left out too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "format/manifest.h"

namespace plom {

struct MountNode {
  using Entry = std::pair<std::string_view, uint64_t>;  // name, inode

  uint64_t parent = 0;  // the root is its own parent
  std::string_view name;  // empty for the root
  bool directory = false;
  // A file's entry: its position in the manifest, size and mode bits.
  size_t file = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;
  std::vector<Entry> entries;  // a directory's, sorted by name
  uint64_t subdirectories = 0;
};

class MountTree {
 public:
  // Inode numbers start at the root's, as FUSE numbers it.
  static constexpr uint64_t ROOT = 1;

  static MountTree build(const Manifest& manifest);

  // Null for an inode that is not in the tree.
  const MountNode* node(uint64_t inode) const;
  std::optional<uint64_t> lookup(uint64_t directory, std::string_view name) const;
  size_t inodes() const { return nodes_.size(); }

 private:
  std::vector<MountNode> nodes_;  // inode ROOT + i at i
};

}  // namespace plom
