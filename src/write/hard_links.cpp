/*
 * Maps every later name of a file to the index first added with its identity, and keeps what that
 * first name's entry became. For one file the order is add, made, then made_of.
 */
#include "write/hard_links.h"

#include "platform/invariant.h"

namespace plom {

std::optional<uint32_t> HardLinkNames::add(uint32_t index, const FileIdentity& identity) {
  // A repeat leaves the stored index alone: if 3, 7 and 9 share an identity, 7 and 9 both map to
  // 3.
  auto [found, first] = by_identity_.try_emplace(identity, index);
  if (first) {
    first_names_.try_emplace(index);
    return std::nullopt;
  }
  first_names_[found->second].has_later_names = true;
  later_names_.emplace(index, found->second);
  return found->second;
}

std::optional<uint32_t> HardLinkNames::first_of(uint32_t index) const {
  auto found = later_names_.find(index);
  if (found == later_names_.end()) return std::nullopt;
  return found->second;
}

bool HardLinkNames::has_later_names(uint32_t index) const {
  auto found = first_names_.find(index);
  return found != first_names_.end() && found->second.has_later_names;
}

void HardLinkNames::made(uint32_t index, const FileEntry& entry, std::vector<ChunkEntry> chunks) {
  auto found = first_names_.find(index);
  // An index that is not a first name is passed over, so callers need not check.
  if (found != first_names_.end()) found->second.made = Made{entry, std::move(chunks)};
}

const HardLinkNames::Made& HardLinkNames::made_of(uint32_t first) const {
  auto found = first_names_.find(first);
  PLOM_INVARIANT(found != first_names_.end() && found->second.made, "a later name before its first was made");
  return *found->second.made;
}

}  // namespace plom
