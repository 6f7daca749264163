// Where an archive's symbolic links lead, within the archive: each target is
// walked name by name from the link's directory, as the kernel walks it,
// over the tree the archive records (its files, directories and links),
// each link met on the way replaced by where it leads. Reading a link's
// path and extraction's check that links stay inside both ask here.
//
// The walk is lexical: a name that nothing of the archive holds is walked
// through all the same, so "missing/../x" is "x". A target that starts
// with "/", or a ".." above the archive's root, leads outside; a walk that
// follows more than MAX_LINK_HOPS links (the first one counted), or meets a
// link it is resolving already, loops. Where a file entry and a link share a path, the file
// entry counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/container.h"
#include "format/error.h"
#include "format/manifest.h"

namespace plom {

// As the kernel allows (ELOOP beyond).
inline constexpr unsigned MAX_LINK_HOPS = 40;

enum class LinkLanding { file, directory, nothing, outside, loop };

struct LinkResolution {
  LinkLanding landing = LinkLanding::nothing;
  size_t file = 0;  // for LinkLanding::file: its position in the file table

  bool operator==(const LinkResolution&) const = default;
};

// Built once over a manifest, which must outlive it; each link is resolved
// once and remembered, so resolving every link of an archive takes time in
// proportion to its manifest (a link's walk goes on from where a link it
// meets was found to lead, rather than walking that link's target again).
class LinkResolver {
 public:
  explicit LinkResolver(const Manifest& manifest);

  // Where the link at position `link` of the manifest's tree leads.
  LinkResolution resolve(size_t link);

 private:
  static constexpr size_t NONE = SIZE_MAX;
  static constexpr size_t ROOT = 0;

  struct Node {
    size_t parent = ROOT;
    size_t file = NONE;  // the file entry stored here, the later of two
    size_t link = NONE;  // the link stored here, the later of two
    bool directory = false;  // the root, a recorded directory, or one a path passes through
  };
  struct ChildKey {
    size_t parent;
    std::string_view name;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildHash {
    size_t operator()(const ChildKey& key) const;
  };
  // Where a walk stands: at a node and, below it, `missing` names that
  // nothing of the archive holds.
  struct Place {
    size_t node = ROOT;
    uint64_t missing = 0;
  };
  enum class State : uint8_t { unresolved, resolving, resolved };
  struct Resolved {
    enum class Outcome : uint8_t { place, outside, loop } outcome = Outcome::place;
    Place place;
    unsigned hops = 0;  // links replaced on the way
  };

  // The node of `path`, made with its parents where missing; NONE for a
  // path that no walk reaches (an empty, "." or ".." name).
  size_t add_path(std::string_view path);
  // The name's effect on `place`: false when a ".." leaves the archive.
  bool step(Place& place, std::string_view name) const;
  // Where a walk of the link's target starts: its directory, walked
  // lexically from the root; nullopt when that lies outside.
  std::optional<Place> start_of(size_t link) const;
  void resolve_into_memory(size_t link);

  std::span<const LinkEntry> links_;
  std::vector<Node> nodes_;
  std::unordered_map<ChildKey, size_t, ChildHash> children_;
  std::vector<State> states_;
  std::vector<Resolved> resolved_;
};

// The file that reading `path` reads: the file entry stored under it or,
// where `path` is only a symbolic link's, the file the link leads to.
// Errors: "File not found in archive: {path}" where it is neither, else
// "Cannot read symbolic link {path} -> {target}: it points " and then
// "outside the archive", "at a directory", "at nothing in the archive" or
// "through more than 40 symbolic links (a loop)".
Result<const FileEntry*> find_file_through_link(const MappedArchive& archive, std::string_view path);

}  // namespace plom
