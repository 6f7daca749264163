#include "read/link_resolution.h"

#include <functional>
#include <string>

namespace plom {
namespace {

// Calls `visit` with each name of `path` between slashes, empty ones too;
// stops at the first for which it returns false. True if none did.
template <typename Visit>
bool each_name(std::string_view path, Visit visit) {
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    if (!visit(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

size_t LinkResolver::ChildHash::operator()(const ChildKey& key) const {
  return std::hash<std::string_view>()(key.name) ^ (std::hash<size_t>()(key.parent) * 0x9e3779b97f4a7c15ULL);
}

LinkResolver::LinkResolver(const Manifest& manifest)
    : links_(manifest.tree ? std::span<const LinkEntry>(manifest.tree->links) : std::span<const LinkEntry>()) {
  nodes_.push_back(Node{ROOT, NONE, NONE, true});
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    if (size_t node = add_path(manifest.files[i].path()); node != NONE) nodes_[node].file = i;
  }
  if (manifest.tree) {
    for (const DirectoryEntry& directory : manifest.tree->directories) {
      if (size_t node = add_path(directory.path); node != NONE) nodes_[node].directory = true;
    }
    for (size_t i = 0; i < links_.size(); ++i) {
      if (size_t node = add_path(links_[i].path); node != NONE) nodes_[node].link = i;
    }
  }
  states_.assign(links_.size(), State::unresolved);
  resolved_.resize(links_.size());
}

size_t LinkResolver::add_path(std::string_view path) {
  size_t node = ROOT;
  const bool walkable = each_name(path, [&](std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    auto [found, added] = children_.try_emplace(ChildKey{node, name}, nodes_.size());
    if (added) nodes_.push_back(Node{node});
    nodes_[node].directory = true;
    node = found->second;
    return true;
  });
  return walkable ? node : NONE;
}

bool LinkResolver::step(Place& place, std::string_view name) const {
  if (name.empty() || name == ".") return true;
  if (name == "..") {
    if (place.missing > 0) {
      --place.missing;
    } else if (place.node == ROOT) {
      return false;
    } else {
      place.node = nodes_[place.node].parent;
    }
    return true;
  }
  if (place.missing == 0) {
    auto child = children_.find(ChildKey{place.node, name});
    if (child != children_.end()) {
      place.node = child->second;
      return true;
    }
  }
  ++place.missing;
  return true;
}

std::optional<LinkResolver::Place> LinkResolver::start_of(size_t link) const {
  Place place;
  if (!each_name(directory_of(links_[link].path), [&](std::string_view name) { return step(place, name); })) {
    return std::nullopt;
  }
  return place;
}

// Walks with a stack of its own rather than recursion: a chain of links
// may be as long as the archive has links. A link met whose walk is not
// done yet is walked first, above the one that met it, which then looks
// at the same name again. A link met while its own walk is on the stack
// loops, and so does everything below it there, each waiting on the one
// above; an outcome other than a place passes down the same way.
void LinkResolver::resolve_into_memory(size_t first) {
  if (states_[first] == State::resolved) return;
  struct Walk {
    size_t link;
    size_t offset = 0;  // into the target: where the next name starts
    Place place;
    unsigned hops = 0;
  };
  std::vector<Walk> walks;
  auto finish = [&](Resolved::Outcome outcome) {
    const Walk& walk = walks.back();
    resolved_[walk.link] = Resolved{outcome, walk.place, walk.hops};
    states_[walk.link] = State::resolved;
    walks.pop_back();
  };
  // A link in a directory outside the archive, or with an absolute target,
  // leads outside before its walk starts.
  auto begin = [&](size_t link) {
    states_[link] = State::resolving;
    std::optional<Place> start = start_of(link);
    walks.push_back(Walk{link, 0, start.value_or(Place{})});
    if (!start || links_[link].target.starts_with('/')) finish(Resolved::Outcome::outside);
  };
  begin(first);
  while (!walks.empty()) {
    Walk& walk = walks.back();
    const std::string_view target = links_[walk.link].target;
    if (walk.offset >= target.size()) {
      finish(Resolved::Outcome::place);
      continue;
    }
    const size_t slash = target.find('/', walk.offset);
    const size_t end = slash == std::string_view::npos ? target.size() : slash;
    const std::string_view name = target.substr(walk.offset, end - walk.offset);
    const size_t next = slash == std::string_view::npos ? target.size() : slash + 1;
    // Only a name below what the archive holds can be a link.
    std::optional<size_t> met;
    if (walk.place.missing == 0 && !name.empty() && name != "." && name != "..") {
      auto child = children_.find(ChildKey{walk.place.node, name});
      if (child != children_.end() && nodes_[child->second].file == NONE && nodes_[child->second].link != NONE) {
        met = nodes_[child->second].link;
      }
    }
    if (!met) {
      if (!step(walk.place, name)) {
        finish(Resolved::Outcome::outside);
        continue;
      }
      walk.offset = next;
      continue;
    }
    if (states_[*met] == State::resolving) {
      finish(Resolved::Outcome::loop);
      continue;
    }
    if (states_[*met] == State::unresolved) {
      begin(*met);
      continue;
    }
    const Resolved& there = resolved_[*met];
    if (there.outcome != Resolved::Outcome::place) {
      finish(there.outcome);
      continue;
    }
    // The kernel counts the first link too: forty links followed in all.
    if (walk.hops + 1 + there.hops >= MAX_LINK_HOPS) {
      finish(Resolved::Outcome::loop);
      continue;
    }
    walk.hops += 1 + there.hops;
    walk.place = there.place;
    walk.offset = next;
  }
}

LinkResolution LinkResolver::resolve(size_t link) {
  resolve_into_memory(link);
  const Resolved& resolved = resolved_[link];
  switch (resolved.outcome) {
    case Resolved::Outcome::outside:
      return {LinkLanding::outside};
    case Resolved::Outcome::loop:
      return {LinkLanding::loop};
    case Resolved::Outcome::place:
      break;
  }
  const Node& node = nodes_[resolved.place.node];
  if (resolved.place.missing > 0) return {LinkLanding::nothing};
  if (node.file != NONE) return {LinkLanding::file, node.file};
  if (node.directory) return {LinkLanding::directory};
  return {LinkLanding::nothing};
}

Result<const FileEntry*> find_file_through_link(const MappedArchive& archive, std::string_view path) {
  const Manifest& manifest = archive.manifest();
  if (auto position = archive.find_file(path)) return &manifest.files[*position];
  std::optional<size_t> link;
  if (manifest.tree) {
    const auto& links = manifest.tree->links;
    for (size_t i = links.size(); i-- > 0 && !link;) {
      if (links[i].path == path) link = i;
    }
  }
  if (!link) return fail(ArchiveError("File not found in archive: " + std::string(path)));
  const LinkResolution resolution = LinkResolver(manifest).resolve(*link);
  if (resolution.landing == LinkLanding::file) return &manifest.files[resolution.file];
  const LinkEntry& entry = manifest.tree->links[*link];
  std::string why;
  switch (resolution.landing) {
    case LinkLanding::outside:
      why = "it points outside the archive";
      break;
    case LinkLanding::directory:
      why = "it points at a directory";
      break;
    case LinkLanding::nothing:
      why = "it points at nothing in the archive";
      break;
    case LinkLanding::loop:
    case LinkLanding::file:
      why = "it leads through more than " + std::to_string(MAX_LINK_HOPS) + " symbolic links (a loop)";
      break;
  }
  return fail(ArchiveError("Cannot read symbolic link " + std::string(path) + " -> " + entry.target + ": " + why));
}

}  // namespace plom
