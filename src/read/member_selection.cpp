/*
 * Matches a list of members against the paths in a manifest and marks the entries they select. A
 * first pass over the entries looks up each path and the directories above it among the members as
 * plain text. Members that named nothing there and have glob syntax are then tried as patterns in
 * a second pass. Both passes report the highest level that matched, from which the directories to
 * select along with an entry follow.
 */
#include "read/member_selection.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "format/path_glob.h"

namespace plom {
namespace {

// One character is kept, so "/" stays as it is, while "a//" becomes "a". The result is a view into
// `member`.
std::string_view without_trailing_slashes(std::string_view member) {
  while (member.size() > 1 && member.back() == '/') member.remove_suffix(1);
  return member;
}

// Calls `visit` with the path, then each directory above it, deepest first,
// until it returns true; gives whether it did.
template <typename Visit>
bool any_level(std::string_view path, Visit&& visit) {
  // "a/b/c" is visited as "a/b/c", "a/b" and "a". A path with a leading slash ends with the empty
  // text before it.
  for (;;) {
    if (visit(path)) return true;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

// Keeps the score for each member over both passes. The calls have an order: `named` for every
// entry, then take_patterns, then matched_by_pattern for every entry, and the results last. It
// holds views into the members, which must outlive it.
class Selector {
 public:
  explicit Selector(std::span<const std::string> members)
      : matched_(members.size(), false), holds_content_(members.size(), false) {
    // A multimap, because "a" and "a/" given together share one key and each has to be counted as
    // matched.
    for (size_t i = 0; i < members.size(); ++i) literal_.emplace(without_trailing_slashes(members[i]), i);
  }

  // First pass: members that name a stored path, at any of its levels,
  // each counted as matched. Gives the length of the highest level named.
  std::optional<size_t> named(std::string_view path, bool holds_content) {
    std::optional<size_t> highest;
    any_level(path, [&](std::string_view level) {
      auto [first, last] = literal_.equal_range(level);
      for (auto it = first; it != last; ++it) mark(it->second, holds_content);
      // Levels come deepest first, so the last one written is the highest: members "a" and "a/b"
      // give 1 for "a/b/c".
      if (first != last) highest = level.size();
      return false;
    });
    return highest;
  }

  // The rest are patterns, known once the first pass is over.
  void take_patterns(std::span<const std::string> members) {
    for (size_t i = 0; i < members.size(); ++i) {
      // A stored name that happens to contain glob characters was matched as text already and is
      // not read as a pattern too.
      if (!matched_[i] && has_glob_syntax(members[i])) patterns_.push_back(i);
    }
    members_ = members;
  }

  // Likewise for the patterns, at every level.
  std::optional<size_t> matched_by_pattern(std::string_view path, bool holds_content) {
    std::optional<size_t> highest;
    for (size_t i : patterns_) {
      const std::string_view pattern = without_trailing_slashes(members_[i]);
      any_level(path, [&](std::string_view level) {
        if (path_glob_matches(pattern, level)) {
          mark(i, holds_content);
          if (!highest || level.size() < *highest) highest = level.size();
        }
        return false;
      });
    }
    return highest;
  }

  bool has_patterns() const { return !patterns_.empty(); }

  const std::vector<bool>& holds_content() const { return holds_content_; }

  std::vector<size_t> unmatched() const {
    std::vector<size_t> positions;
    for (size_t i = 0; i < matched_.size(); ++i) {
      if (!matched_[i]) positions.push_back(i);
    }
    return positions;
  }

 private:
  void mark(size_t member, bool holds_content) {
    // Flags are set and not cleared, so a link matched after a file leaves the member's content
    // flag standing.
    matched_[member] = true;
    if (holds_content) holds_content_[member] = true;
  }

  std::unordered_multimap<std::string_view, size_t> literal_;
  std::vector<bool> matched_;
  std::vector<bool> holds_content_;
  std::vector<size_t> patterns_;
  std::span<const std::string> members_;
};

}  // namespace

MemberSelection select_members(const Manifest& manifest, std::span<const std::string> members) {
  MemberSelection selection;
  selection.files.resize(manifest.files.size());
  if (manifest.tree) {
    selection.directories.resize(manifest.tree->directories.size());
    selection.links.resize(manifest.tree->links.size());
  }
  Selector selector(members);
  // Every kind of entry, with the path of each.
  auto each_entry = [&](auto&& select) {
    // The flag passed last tells files and directories from links, which do not count as content.
    for (size_t i = 0; i < manifest.files.size(); ++i) select(selection.files, i, manifest.files[i].path(), true);
    if (!manifest.tree) return;
    for (size_t i = 0; i < manifest.tree->directories.size(); ++i) {
      select(selection.directories, i, manifest.tree->directories[i].path, true);
    }
    for (size_t i = 0; i < manifest.tree->links.size(); ++i) {
      select(selection.links, i, manifest.tree->links[i].path, false);
    }
  };
  // The directories from the highest level a member named down to the
  // entry's parent are selected with it, recorded or implied.
  std::unordered_set<std::string_view> directories;
  // Both passes go through here. A pass that finds nothing for an entry leaves it as the other
  // pass set it.
  auto select = [&](std::vector<bool>& selected, size_t i, std::string_view path, std::optional<size_t> highest) {
    if (!highest) return;
    selected[i] = true;
    any_level(path, [&](std::string_view level) {
      // Member "a/b" with file "a/b/c/d" gives a highest length of 3: "a/b/c" and "a/b" are
      // inserted, and "a", of length 1, ends the walk.
      if (level.size() < *highest) return true;
      // The entry's own path is left out, as it may be a file or a link. Selected directory
      // records add theirs further down.
      if (level.size() < path.size()) directories.insert(level);
      return false;
    });
  };
  each_entry([&](std::vector<bool>& selected, size_t i, std::string_view path, bool holds_content) {
    select(selected, i, path, selector.named(path, holds_content));
  });
  // Must wait until the first pass has seen every entry, since a member's text may match only the
  // last one.
  selector.take_patterns(members);
  if (selector.has_patterns()) {
    each_entry([&](std::vector<bool>& selected, size_t i, std::string_view path, bool holds_content) {
      select(selected, i, path, selector.matched_by_pattern(path, holds_content));
    });
  }
  if (manifest.tree) {
    for (size_t i = 0; i < manifest.tree->directories.size(); ++i) {
      if (selection.directories[i]) directories.insert(manifest.tree->directories[i].path);
    }
  }
  selection.directory_paths.assign(directories.begin(), directories.end());
  // The set has no order of its own. Sorted, a directory comes before those below it, as its path
  // is a prefix of theirs.
  std::sort(selection.directory_paths.begin(), selection.directory_paths.end());
  selection.unmatched = selector.unmatched();
  selection.selects_file_or_directory = selector.holds_content();
  return selection;
}

}  // namespace plom
