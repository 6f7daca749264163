// PathIndex: from a file's path to its position in the manifest's list.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "format/error.h"

namespace plom {

// Path to list position; later duplicates win. An open-addressing table of
// positions alone, the paths read back from the list itself: four bytes a
// slot, at most half the slots used, and no allocation per entry.
class PathIndex {
 public:
  template <typename Entry>
  void build(const std::vector<Entry>& entries) {
    PLOM_INVARIANT(entries.size() < UINT32_MAX, "more files than a path index holds");
    slots_.assign(entries.empty() ? 0 : std::bit_ceil(entries.size() * 2), EMPTY);
    for (size_t i = 0; i < entries.size(); ++i) slots_[slot_of(entries, entries[i].path)] = uint32_t(i);
  }

  template <typename Entry>
  std::optional<size_t> find(const std::vector<Entry>& entries, std::string_view path) const {
    if (slots_.empty()) return std::nullopt;
    const uint32_t position = slots_[slot_of(entries, path)];
    if (position == EMPTY) return std::nullopt;
    return position;
  }

 private:
  static constexpr uint32_t EMPTY = UINT32_MAX;

  // The slot that holds `path`'s position, or the empty one where it goes.
  template <typename Entry>
  size_t slot_of(const std::vector<Entry>& entries, std::string_view path) const {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(path) & mask;; slot = (slot + 1) & mask) {
      const uint32_t position = slots_[slot];
      if (position == EMPTY || entries[position].path == path) return slot;
    }
  }

  std::vector<uint32_t> slots_;
};

}  // namespace plom
