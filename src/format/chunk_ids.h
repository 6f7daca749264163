// ChunkIds: a file's chunk ids, in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "platform/invariant.h"

namespace plom {

// Most files are one chunk, so one id is held in place of the pointer to
// more: a manifest of small files then takes no allocation for its ids. A
// manifest body holds fewer than 2^32 ids, so 32-bit counts do.
class ChunkIds {
 public:
  using value_type = uint64_t;
  using const_iterator = const uint64_t*;
  using iterator = const_iterator;

  ChunkIds() = default;
  ChunkIds(std::span<const uint64_t> ids) {
    reserve(ids.size());
    for (uint64_t id : ids) push_back(id);
  }
  ChunkIds(std::initializer_list<uint64_t> ids) : ChunkIds(std::span<const uint64_t>(ids.begin(), ids.size())) {}
  ChunkIds(const std::vector<uint64_t>& ids) : ChunkIds(std::span<const uint64_t>(ids)) {}
  ChunkIds(const ChunkIds& other) : ChunkIds(other.span()) {}
  ChunkIds(ChunkIds&& other) noexcept : size_(other.size_), capacity_(other.capacity_), store_(other.store_) {
    other.size_ = 0;
    other.capacity_ = 1;
  }
  ChunkIds& operator=(ChunkIds other) noexcept {
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(store_, other.store_);
    return *this;
  }
  ~ChunkIds() {
    if (on_heap()) delete[] store_.many;
  }

  const uint64_t* begin() const { return data(); }
  const uint64_t* end() const { return data() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t front() const { return data()[0]; }
  std::span<const uint64_t> span() const { return {data(), size_}; }

  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    PLOM_INVARIANT(capacity <= UINT32_MAX, "more chunk ids than a file holds");
    uint64_t* many = new uint64_t[capacity];
    std::copy_n(data(), size_, many);
    if (on_heap()) delete[] store_.many;
    store_.many = many;
    capacity_ = uint32_t(capacity);
  }
  void push_back(uint64_t id) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    data()[size_++] = id;
  }

  bool operator==(const ChunkIds& other) const { return std::ranges::equal(span(), other.span()); }

 private:
  bool on_heap() const { return capacity_ > 1; }
  const uint64_t* data() const { return on_heap() ? store_.many : &store_.one; }
  uint64_t* data() { return on_heap() ? store_.many : &store_.one; }

  uint32_t size_ = 0;
  uint32_t capacity_ = 1;
  union Store {
    uint64_t one;
    uint64_t* many;
  } store_{.one = 0};
};

}  // namespace plom
