#include "read/member_selection.h"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "format/path_glob.h"

namespace plom {
namespace {

std::string_view without_trailing_slashes(std::string_view member) {
  while (member.size() > 1 && member.back() == '/') member.remove_suffix(1);
  return member;
}

// Calls `visit` with the path, then each directory above it, deepest first,
// until it returns true; gives whether it did.
template <typename Visit>
bool any_level(std::string_view path, Visit&& visit) {
  for (;;) {
    if (visit(path)) return true;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

class Selector {
 public:
  explicit Selector(std::span<const std::string> members)
      : matched_(members.size(), false), holds_content_(members.size(), false) {
    for (size_t i = 0; i < members.size(); ++i) literal_.emplace(without_trailing_slashes(members[i]), i);
  }

  // First pass: members that name a stored path, at any of its levels,
  // each counted as matched.
  bool named(std::string_view path, bool holds_content) {
    bool selected = false;
    any_level(path, [&](std::string_view level) {
      auto [first, last] = literal_.equal_range(level);
      for (auto it = first; it != last; ++it) mark(it->second, holds_content);
      selected |= first != last;
      return false;
    });
    return selected;
  }

  // The rest are patterns, known once the first pass is over.
  void take_patterns(std::span<const std::string> members) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (!matched_[i] && has_glob_syntax(members[i])) patterns_.push_back(i);
    }
    members_ = members;
  }

  bool matched_by_pattern(std::string_view path, bool holds_content) {
    bool selected = false;
    for (size_t i : patterns_) {
      const std::string_view pattern = without_trailing_slashes(members_[i]);
      if (any_level(path, [&](std::string_view level) { return path_glob_matches(pattern, level); })) {
        mark(i, holds_content);
        selected = true;
      }
    }
    return selected;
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
    for (size_t i = 0; i < manifest.files.size(); ++i) select(selection.files, i, manifest.files[i].path(), true);
    if (!manifest.tree) return;
    for (size_t i = 0; i < manifest.tree->directories.size(); ++i) {
      select(selection.directories, i, manifest.tree->directories[i].path, true);
    }
    for (size_t i = 0; i < manifest.tree->links.size(); ++i) {
      select(selection.links, i, manifest.tree->links[i].path, false);
    }
  };
  each_entry([&](std::vector<bool>& selected, size_t i, std::string_view path, bool holds_content) {
    if (selector.named(path, holds_content)) selected[i] = true;
  });
  selector.take_patterns(members);
  if (selector.has_patterns()) {
    each_entry([&](std::vector<bool>& selected, size_t i, std::string_view path, bool holds_content) {
      if (selector.matched_by_pattern(path, holds_content)) selected[i] = true;
    });
  }
  selection.unmatched = selector.unmatched();
  selection.selects_file_or_directory = selector.holds_content();
  return selection;
}

}  // namespace plom
