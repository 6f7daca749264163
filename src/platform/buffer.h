// A growable byte buffer that does not zero what it grows into. Fresh memory
// is slow to touch, so hot paths keep one of these and reuse its capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace plom {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }

  void clear() { size_ = 0; }
  // Throws std::bad_alloc when the memory cannot be had.
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  // New bytes are left uninitialised for the caller to fill.
  void resize(size_t size) {
    if (size > capacity_) reserve(grow_to(size));
    size_ = size;
  }
  void append(const void* bytes, size_t count) {
    size_t old = size_;
    resize(old + count);
    if (count != 0) std::memcpy(data_.get() + old, bytes, count);
  }
  void append(std::span<const uint8_t> bytes) { append(bytes.data(), bytes.size()); }

 private:
  size_t grow_to(size_t needed) const {
    size_t doubled = capacity_ * 2;
    return doubled > needed ? doubled : needed;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace plom
