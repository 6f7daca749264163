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
// 32-bit slots, the paths read back from the list itself: at most half the
// slots used, and no allocation per entry. A slot holds the position in its
// low POSITION_BITS and a few more bits of the path's hash above them, so
// that probing past other paths seldom reads their entries.
class PathIndex {
 public:
  // A manifest body of at most MAX_MANIFEST_BODY_SIZE lists fewer files.
  static constexpr unsigned POSITION_BITS = 24;

  template <typename Entry>
  void build(const std::vector<Entry>& entries) {
    PLOM_INVARIANT(entries.size() < EMPTY, "more files than a path index holds");
    slots_.assign(entries.empty() ? 0 : std::bit_ceil(entries.size() * 2), EMPTY);
    // Each path lands in a slot anywhere in the table: its hash is taken a
    // few entries ahead, and its slot fetched meanwhile.
    size_t hashes[HASHED_AHEAD];
    auto hash_ahead = [&](size_t i) {
      if (i >= entries.size()) return;
      hashes[i % HASHED_AHEAD] = hash_of(entries[i].path());
      prefetch(&slots_[hashes[i % HASHED_AHEAD] & (slots_.size() - 1)]);
    };
    for (size_t i = 0; i < HASHED_AHEAD; ++i) hash_ahead(i);
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t hash = hashes[i % HASHED_AHEAD];
      hash_ahead(i + HASHED_AHEAD);
      slots_[slot_of(entries, entries[i].path(), hash)] = tag_of(hash) | uint32_t(i);
    }
  }

  template <typename Entry>
  std::optional<size_t> find(const std::vector<Entry>& entries, std::string_view path) const {
    if (slots_.empty()) return std::nullopt;
    const uint32_t slot = slots_[slot_of(entries, path, hash_of(path))];
    if (slot == EMPTY) return std::nullopt;
    return slot & EMPTY;
  }

 private:
  // Also the mask of a slot's position.
  static constexpr uint32_t EMPTY = (uint32_t(1) << POSITION_BITS) - 1;

  static constexpr size_t HASHED_AHEAD = 16;

  static size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }
  static void prefetch(const uint32_t* slot) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(slot, 1);
#else
    (void)slot;
#endif
  }
  // The hash's top bits, in the slot's; the low ones choose the slot.
  static uint32_t tag_of(size_t hash) {
    constexpr unsigned HASH_BITS = sizeof(size_t) * 8;
    return uint32_t(hash >> (HASH_BITS - (32 - POSITION_BITS))) << POSITION_BITS;
  }

  // The slot that holds `path`'s position, or the empty one where it goes.
  template <typename Entry>
  size_t slot_of(const std::vector<Entry>& entries, std::string_view path, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = tag_of(hash);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint32_t slot = slots_[at];
      if (slot == EMPTY) return at;
      if ((slot & ~EMPTY) == tag && entries[slot & EMPTY].path() == path) return at;
    }
  }

  std::vector<uint32_t> slots_;
};

}  // namespace plom
