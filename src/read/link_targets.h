// Where an archive's symbolic links lead once extracted, told from the
// archive alone: each target is resolved lexically from the link's
// directory, "." and empty components dropped, ".." taking the directory up,
// and every component that is one of the archive's own links replaced by
// where that link leads, as the kernel would follow it. Nothing on disk is
// looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/manifest.h"

namespace plom {

// The most links one resolution may follow, the first one included, as
// Linux allows (MAXSYMLINKS).
inline constexpr uint32_t MAX_LINKS_FOLLOWED = 40;

class LinkTargets {
 public:
  enum class Outcome {
    inside,      // within the top of the tree
    outside,     // absolute, or climbing above the top on the way
    unresolved,  // following more than MAX_LINKS_FOLLOWED links, or a loop
  };

  // `tree` must outlive this.
  explicit LinkTargets(const TreeMetadata& tree);

  // Where link `link` (its position in tree.links) leads. Each link is
  // resolved once, whichever asks first, so the work over all of them stays
  // in proportion to their texts.
  Outcome resolve(size_t link);

  // Whether link `link`, resolving inside, leads to a recorded directory or
  // to one that holds some of `files` (those are marked on first call).
  bool leads_to_directory(size_t link, const std::vector<FileEntry>& files);

 private:
  static constexpr size_t TOP = 0;
  struct Node {
    size_t parent;
    std::ptrdiff_t link = -1;  // the link at this path, if any
    bool directory = false;
  };
  struct Resolved {
    enum class State : uint8_t { unvisited, in_progress, done };
    State state = State::unvisited;
    Outcome outcome = Outcome::inside;
    size_t node = TOP;
    uint32_t followed = 0;  // links, this one included; saturating past MAX_LINKS_FOLLOWED
  };
  // One link's target being walked: what remains of it, and where it is.
  struct Walk {
    size_t link;
    std::string_view rest;
    size_t node;
    uint32_t followed;
  };
  struct ChildKey {
    size_t parent;
    std::string_view name;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildHash {
    size_t operator()(const ChildKey& key) const;
  };

  size_t child(size_t parent, std::string_view name);
  size_t node_of(std::string_view path);
  // Starts walking `link`, or settles it at once when its target is absolute.
  void start(size_t link, std::vector<Walk>& walks);
  void settle(const Walk& walk, Outcome outcome);

  const TreeMetadata& tree_;
  std::vector<Node> nodes_;
  std::vector<size_t> link_nodes_;  // each link's own path
  std::unordered_map<ChildKey, size_t, ChildHash> children_;
  std::vector<Resolved> resolved_;
  bool directories_marked_ = false;
};

}  // namespace plom
