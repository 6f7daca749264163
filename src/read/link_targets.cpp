#include "read/link_targets.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/path.h"

namespace plom {
namespace {

bool is_absolute(std::string_view target) {
  return (!target.empty() && platform::is_path_separator(target.front())) ||
         (platform::HAS_DRIVE_DESIGNATORS && platform::starts_with_drive_designator(target));
}

}  // namespace

size_t LinkTargets::ChildHash::operator()(const ChildKey& key) const {
  return std::hash<std::string_view>{}(key.name) ^ (key.parent * 0x9e3779b97f4a7c15ull);
}

LinkTargets::LinkTargets(const TreeMetadata& tree) : tree_(tree), resolved_(tree.links.size()) {
  nodes_.push_back(Node{TOP});
  link_nodes_.reserve(tree.links.size());
  for (size_t i = 0; i < tree.links.size(); ++i) {
    const size_t node = node_of(tree.links[i].path);
    nodes_[node].link = std::ptrdiff_t(i);
    link_nodes_.push_back(node);
  }
}

size_t LinkTargets::child(size_t parent, std::string_view name) {
  const auto [found, added] = children_.try_emplace(ChildKey{parent, name}, nodes_.size());
  if (added) nodes_.push_back(Node{parent});
  return found->second;
}

// Entry paths are safe by now: a ".." cannot climb, and stays at the top.
size_t LinkTargets::node_of(std::string_view path) {
  size_t node = TOP;
  while (!path.empty()) {
    const std::string_view name = platform::take_first_component(path);
    if (name.empty() || name == ".") continue;
    node = name == ".." ? nodes_[node].parent : child(node, name);
  }
  return node;
}

void LinkTargets::start(size_t link, std::vector<Walk>& walks) {
  resolved_[link].state = Resolved::State::in_progress;
  // The link itself is the first one followed.
  const Walk walk{link, tree_.links[link].target, nodes_[link_nodes_[link]].parent, 1};
  if (is_absolute(walk.rest)) {
    settle(walk, Outcome::outside);
  } else {
    walks.push_back(walk);
  }
}

void LinkTargets::settle(const Walk& walk, Outcome outcome) {
  resolved_[walk.link] = Resolved{Resolved::State::done, outcome, walk.node, walk.followed};
}

// Walks are stacked rather than nested calls, so that a chain of any length
// takes no stack: a walk that meets a link not yet resolved waits, with that
// component still before it, while that link is walked above it.
LinkTargets::Outcome LinkTargets::resolve(size_t link) {
  std::vector<Walk> walks;
  if (resolved_[link].state == Resolved::State::unvisited) start(link, walks);
  while (!walks.empty()) {
    Walk& walk = walks.back();
    std::optional<Outcome> outcome;
    bool waits = false;
    while (!outcome && !waits) {
      if (walk.rest.empty()) {
        outcome = Outcome::inside;
        break;
      }
      std::string_view rest = walk.rest;
      const std::string_view name = platform::take_first_component(rest);
      if (name.empty() || name == ".") {
        walk.rest = rest;
      } else if (name == "..") {
        if (walk.node == TOP) {
          outcome = Outcome::outside;
        } else {
          walk.node = nodes_[walk.node].parent;
          walk.rest = rest;
        }
      } else {
        const size_t next = child(walk.node, name);
        const std::ptrdiff_t met = nodes_[next].link;
        if (met < 0) {
          walk.node = next;
          walk.rest = rest;
          continue;
        }
        const Resolved& through = resolved_[size_t(met)];
        if (through.state == Resolved::State::in_progress) {
          outcome = Outcome::unresolved;  // a loop
        } else if (through.state == Resolved::State::unvisited) {
          waits = true;
        } else if (through.outcome != Outcome::inside) {
          outcome = through.outcome;
        } else {
          walk.followed = std::min(walk.followed + through.followed, MAX_LINKS_FOLLOWED + 1);
          if (walk.followed > MAX_LINKS_FOLLOWED) outcome = Outcome::unresolved;
          walk.node = through.node;
          walk.rest = rest;
        }
        if (waits) {
          // `walk` goes stale once another walk is stacked.
          start(size_t(met), walks);
          break;
        }
      }
    }
    if (waits) continue;
    settle(walk, *outcome);
    walks.pop_back();
  }
  return resolved_[link].outcome;
}

bool LinkTargets::leads_to_directory(size_t link, const std::vector<FileEntry>& files) {
  if (resolve(link) != Outcome::inside) return false;
  if (!directories_marked_) {
    directories_marked_ = true;
    // A directory is marked with every one above it, so a walk up stops
    // at the first one marked.
    auto mark_up = [&](size_t node) {
      for (; node != TOP && !nodes_[node].directory; node = nodes_[node].parent) nodes_[node].directory = true;
    };
    for (const DirectoryEntry& directory : tree_.directories) mark_up(node_of(directory.path));
    for (const FileEntry& file : files) mark_up(nodes_[node_of(file.path())].parent);
    for (size_t node : link_nodes_) mark_up(nodes_[node].parent);
  }
  return nodes_[resolved_[link].node].directory;
}

}  // namespace plom
