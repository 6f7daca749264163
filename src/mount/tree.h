// The directory tree a mounted archive shows, built once from its manifest:
// one inode per stored file, per directory the archive records or its
// paths pass through and per symbolic link, each directory's entries sorted
// by name and listed in the order the archive first names them (so that a
// walk of the tree, as tar or cp -r make, reads the files much as they are
// stored); the names of a file recorded as hard links share its inode.
// Names and link targets view the manifest, so the tree must not outlive
// the archive it was built from.
//
// A path with an empty, "." or ".." component names nothing a directory can
// hold and is left out; where two entries share a path the later one is
// shown, as reading by path finds it; a name that is both a file and a
// directory some path passes through is the directory, and a link's path
// that is also a file's or a directory's shows that one. Names longer than
// a directory entry may be (255 bytes) or holding a NUL are left out too.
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
  enum class Kind : uint8_t { directory, file, symlink };

  uint64_t parent = 0;  // the root is its own parent
  std::string_view name;  // empty for the root
  Kind kind = Kind::file;
  // A file's entry: its position in the manifest and size.
  size_t file = 0;
  uint64_t size = 0;
  // The mode bits: a file's as extraction gives them, a directory's where
  // recorded (else DIRECTORY_MODE), LINK_MODE for a link.
  uint32_t mode = 0;
  std::optional<int64_t> mtime_ns;  // where the archive records it
  std::string_view target;  // a link's
  uint64_t names = 1;  // a file's: the directory entries that show it
  std::vector<Entry> entries;  // a directory's, sorted by name
  std::vector<size_t> listing;  // positions in entries, in the order listed
  uint64_t subdirectories = 0;

  bool directory() const { return kind == Kind::directory; }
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
