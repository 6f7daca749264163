#include "read/name_collisions.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/path.h"

namespace plom {
namespace {

// What names one file on every system plom writes to, as far as the path
// can tell: components split at either separator, empty ones and "."
// dropped, trailing dots and spaces cut (Windows ignores them) and ASCII
// letters in one case (case-insensitive file systems), appended to `key`.
// Returns whether the path is that name already, in printable ASCII without
// a backslash or colon: other paths may name the same file in ways the key
// cannot see, so only plain ones are written by workers.
bool append_file_key(std::string_view path, std::string& key) {
  bool plain = !path.empty() && path.find('\\') == std::string_view::npos;
  const size_t start = key.size();
  while (!path.empty()) {
    std::string_view component = platform::take_first_component(path, platform::is_any_path_separator);
    if (component.empty() || component == ".") {
      plain = false;
      continue;
    }
    if (component.back() == '.' || component.back() == ' ') plain = false;
    while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.remove_suffix(1);
    if (key.size() != start) key += '/';
    const size_t from = key.size();
    key.append(component);
    for (size_t k = from; k < key.size(); ++k) {
      const char c = key[k];
      if (c < 0x20 || c > 0x7e || c == ':') plain = false;
      if (c >= 'A' && c <= 'Z') key[k] = char(c - 'A' + 'a');
    }
  }
  return plain;
}

// The directories on a key's way: its parent, then the parent's parent.
template <typename Visit>
void for_each_directory_of(std::string_view key, Visit&& visit) {
  for (size_t slash = key.rfind('/'); slash != std::string_view::npos && slash != 0; slash = key.rfind('/', slash - 1)) {
    if (!visit(key.substr(0, slash))) return;
  }
}

std::string_view parent_of(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

}  // namespace

// Entries of one directory mostly follow each other, and share the
// directories on their way: those are looked at once per run of them.
NameCollisions find_name_collisions(const std::vector<FileEntry>& files) {
  size_t key_bytes = 0;
  for (const FileEntry& entry : files) key_bytes += entry.path().size();
  std::string arena;  // the keys back to back; reserved, so views into it stay
  arena.reserve(key_bytes);
  std::vector<size_t> key_ends(files.size());
  std::vector<bool> plain(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    plain[i] = append_file_key(files[i].path(), arena);
    key_ends[i] = arena.size();
  }
  auto key_of = [&](size_t i) {
    const size_t from = i == 0 ? 0 : key_ends[i - 1];
    return std::string_view(arena).substr(from, key_ends[i] - from);
  };

  struct Seen {
    bool named = false;        // some entry has this key
    bool named_again = false;  // more than one has
    bool on_the_way = false;   // a directory on some entry's way
    // For a directory: whether it or one above it is some entry's file,
    // once asked.
    std::optional<bool> through_a_file;
  };
  std::unordered_map<std::string_view, Seen> seen;
  seen.reserve(files.size() + files.size() / 4);
  std::vector<const Seen*> own(files.size());  // each entry's key in `seen`
  // The parent whose directories were looked at last; a key without one
  // has no directories to look at.
  std::string_view last_parent;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string_view key = key_of(i);
    Seen& named = seen[key];
    named.named_again = named.named;
    named.named = true;
    own[i] = &named;
    if (last_parent == parent_of(key)) continue;
    last_parent = parent_of(key);
    for_each_directory_of(key, [&](std::string_view directory) {
      Seen& way = seen[directory];
      const bool known = way.on_the_way;
      way.on_the_way = true;
      return !known;  // its own directories are marked already
    });
  }

  // Each directory is answered once: from the first answered one above it.
  std::vector<Seen*> unanswered;
  auto leads_through_a_file = [&](std::string_view key) {
    bool through = false;
    for_each_directory_of(key, [&](std::string_view directory) {
      Seen& way = seen.find(directory)->second;
      if (way.through_a_file) {
        through = *way.through_a_file;
        return false;
      }
      unanswered.push_back(&way);
      return true;
    });
    for (auto way = unanswered.rbegin(); way != unanswered.rend(); ++way) {
      through = through || (*way)->named;
      (*way)->through_a_file = through;
    }
    unanswered.clear();
    return through;
  };
  NameCollisions collisions{std::vector<bool>(files.size()), std::vector<bool>(files.size())};
  std::optional<std::string_view> answered_parent;
  bool through = false;
  for (size_t i = 0; i < files.size(); ++i) {
    collisions.named_again[i] = own[i]->named_again;
    if (!plain[i] || own[i]->named_again || own[i]->on_the_way) continue;
    const std::string_view key = key_of(i);
    if (answered_parent != parent_of(key)) {
      answered_parent = parent_of(key);
      through = leads_through_a_file(key);
    }
    collisions.alone[i] = !through;
  }
  return collisions;
}

std::string tree_path(std::string_view path) {
  std::string joined;
  while (!path.empty()) {
    const std::string_view component = platform::take_first_component(path);
    if (component.empty() || component == ".") continue;
    if (!joined.empty()) joined += '/';
    joined.append(component);
  }
  return joined;
}

namespace {

// A path as tree_path gives it, without a copy where it is one already.
std::string_view tree_path_in(std::string_view path, std::deque<std::string>& copies) {
  bool plain = !path.empty() && !platform::is_path_separator(path.front()) &&
               !platform::is_path_separator(path.back());
  for (size_t i = 0; plain && i < path.size(); ++i) {
    const bool starts_component = i == 0 || platform::is_path_separator(path[i - 1]);
    if (!starts_component) continue;
    // An empty component, or "." alone.
    if (platform::is_path_separator(path[i]) ||
        (path[i] == '.' && (i + 1 == path.size() || platform::is_path_separator(path[i + 1])))) {
      plain = false;
    }
  }
  if (plain && (platform::PATH_SEPARATOR == '/' || path.find(platform::PATH_SEPARATOR) == std::string_view::npos)) {
    return path;
  }
  return copies.emplace_back(tree_path(path));
}

}  // namespace

TreeNames find_tree_names(const std::vector<FileEntry>& files, const TreeMetadata& tree) {
  std::deque<std::string> copies;  // the paths tree_path changed
  struct Seen {
    // The first entry of each kind at this path, and a second link.
    std::string_view file, directory, link, second_link;
    // The first entry below it, the first directory below it, and whether
    // a file is.
    std::string_view below, directory_below;
    bool file_below = false;
  };
  enum class Kind { file, directory, link };
  std::unordered_map<std::string_view, Seen> seen;
  const size_t entries = files.size() + tree.directories.size() + tree.links.size();
  seen.reserve(entries + entries / 4);
  // Marks `path` at its own place and on its way up. Each directory is
  // marked once for each kind of mark: a walk stops where an earlier one
  // passed with as much to mark, as everything above is marked already; and
  // a run of entries in one directory walks up once.
  std::string_view last_parent;
  std::optional<Kind> last_kind;
  auto add = [&](std::string_view path, Kind kind) -> Seen& {
    const std::string_view key = tree_path_in(path, copies);
    Seen& own = seen[key];
    std::string_view& first = kind == Kind::file ? own.file : kind == Kind::directory ? own.directory : own.link;
    if (first.empty()) {
      first = path;
    } else if (kind == Kind::link && own.second_link.empty()) {
      own.second_link = path;
    }
    const size_t slash = key.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
    if (parent == last_parent && kind == last_kind && !parent.empty()) return own;
    last_parent = parent;
    last_kind = kind;
    for_each_directory_of(key, [&](std::string_view up) {
      Seen& way = seen[up];
      const bool marked = kind == Kind::file        ? way.file_below
                          : kind == Kind::directory ? !way.directory_below.empty()
                                                    : !way.below.empty();
      if (marked) return false;
      if (way.below.empty()) way.below = path;
      if (kind == Kind::file) way.file_below = true;
      if (kind == Kind::directory) way.directory_below = path;
      return true;
    });
    return own;
  };
  std::vector<const Seen*> file_seen, directory_seen, link_seen;
  file_seen.reserve(files.size());
  directory_seen.reserve(tree.directories.size());
  link_seen.reserve(tree.links.size());
  for (const FileEntry& file : files) file_seen.push_back(&add(file.path(), Kind::file));
  for (const DirectoryEntry& directory : tree.directories) directory_seen.push_back(&add(directory.path, Kind::directory));
  for (const LinkEntry& link : tree.links) link_seen.push_back(&add(link.path, Kind::link));

  TreeNames names;
  names.holds_files.resize(tree.directories.size());
  for (size_t i = 0; i < tree.directories.size(); ++i) names.holds_files[i] = directory_seen[i]->file_below;
  auto found = [&](TreeCollision::Kind kind, std::string_view path, std::string_view other) {
    names.collision = TreeCollision{kind, path, other};
    return names;
  };
  for (size_t i = 0; i < tree.links.size(); ++i) {
    const Seen& own = *link_seen[i];
    const std::string_view path = tree.links[i].path;
    const std::string_view other_link = own.link.data() == path.data() ? own.second_link : own.link;
    for (std::string_view other : {own.file, own.directory, other_link, own.below}) {
      if (!other.empty()) return found(TreeCollision::Kind::link, path, other);
    }
  }
  for (size_t i = 0; i < tree.directories.size(); ++i) {
    if (!directory_seen[i]->file.empty()) {
      return found(TreeCollision::Kind::directory, tree.directories[i].path, directory_seen[i]->file);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!file_seen[i]->directory_below.empty()) {
      return found(TreeCollision::Kind::directory, file_seen[i]->directory_below, files[i].path());
    }
  }
  return names;
}

}  // namespace plom
