// Which of an archive's entries no other entry can reach by name, so that
// extraction may write them on workers while other files are written. Names
// compare as the systems plom writes to might resolve them: split at either
// separator, empty and "." components dropped, trailing dots and spaces cut,
// ASCII letters in one case. Other bytes compare as they are, so a path the
// comparison cannot vouch for (a byte outside printable ASCII, a backslash
// or colon, a component it had to change) is never counted alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/manifest.h"

namespace plom {

struct NameCollisions {
  // Per entry: its path is plain (above), no other entry has its name, none
  // leads through it, and it leads through no other entry's file.
  std::vector<bool> alone;
  // Per entry: another entry has its name (a path stored twice among them).
  std::vector<bool> named_again;
};

NameCollisions find_name_collisions(const std::vector<FileEntry>& files);

// A path of the tree as this system resolves it: its components split at
// this system's separators, empty ones and "." dropped, joined with "/".
// Empty for a path that names the top itself.
std::string tree_path(std::string_view path);

// Two entries of a whole tree that cannot both be extracted: a symbolic
// link at another entry's path or on its way (so that it would be written
// through the link), or a directory at a file's path or below one.
struct TreeCollision {
  enum class Kind { link, directory };
  Kind kind;
  std::string_view path;   // the link's or directory's
  std::string_view other;  // the entry in its way
};

struct TreeNames {
  // The first such pair: links in stored order, then directories. Paths
  // compare as tree_path gives them; two files at one path, or a file below
  // another, are left to extraction as for archives without a tree.
  std::optional<TreeCollision> collision;
  // Per recorded directory: some file lies below it, so that writing the
  // files makes it.
  std::vector<bool> holds_files;
};

TreeNames find_tree_names(const std::vector<FileEntry>& files, const TreeMetadata& tree);

}  // namespace plom
