// Which entries of an archive a list of members names, as extract and the
// in-order reads take them. A member that is a stored path (a file's, a
// directory's, a symbolic link's, or a directory the files' paths imply) is
// taken as it is; any other is a glob pattern over whole archive paths
// (format/path_glob.h). A trailing "/" is dropped. An entry is selected when
// a member names it or a directory above it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/manifest.h"

namespace plom {

struct MemberSelection {
  // Parallel to the manifest's files and to its tree's directories and links.
  std::vector<bool> files;
  std::vector<bool> directories;
  std::vector<bool> links;
  // Every directory selected, recorded in the tree or implied by the paths
  // below it, in byte order.
  std::vector<std::string_view> directory_paths;
  // The positions, in the members given, of those that name nothing.
  std::vector<size_t> unmatched;
  // Per member given: whether it selects a file or a directory, rather than
  // symbolic links alone or nothing.
  std::vector<bool> selects_file_or_directory;
};

MemberSelection select_members(const Manifest& manifest, std::span<const std::string> members);

}  // namespace plom
