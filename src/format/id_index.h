// IdIndex: from a chunk's or block's id to its position in the manifest's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace plom {

// Id to list position, for chunks or blocks. Later duplicates win. The
// packer's ids are the positions themselves, which needs no table at all.
class IdIndex {
 public:
  template <typename Entry>
  void build(const std::vector<Entry>& entries) {
    count_ = entries.size();
    ids_are_positions_ = true;
    for (size_t i = 0; i < count_ && ids_are_positions_; ++i) ids_are_positions_ = entries[i].id == i;
    if (ids_are_positions_) return;
    by_id_.reserve(count_);
    for (size_t i = 0; i < count_; ++i) by_id_.insert_or_assign(entries[i].id, i);
  }

  std::optional<size_t> find(uint64_t id) const {
    if (ids_are_positions_) return id < count_ ? std::optional<size_t>(size_t(id)) : std::nullopt;
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }

 private:
  size_t count_ = 0;
  bool ids_are_positions_ = true;
  std::unordered_map<uint64_t, size_t> by_id_;
};

}  // namespace plom
