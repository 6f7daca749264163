#include "platform/memory_map.h"

#include <algorithm>
#include <utility>

namespace plom::platform {

OsResult<MemoryMap> MemoryMap::map_whole(const File& file) {
  auto size = file.size();
  PLOM_FORWARD_IF_ERROR(size);
  // The systems refuse to map nothing, and there is nothing to map anyway.
  if (*size == 0) return MemoryMap();
  auto data = map(file, size_t(*size));
  PLOM_FORWARD_IF_ERROR(data);
  return MemoryMap(*data, size_t(*size));
}

void MemoryMap::will_need(size_t offset, size_t length) const {
  if (offset >= size_ || length == 0) return;
  static const size_t page = page_size();
  const size_t start = offset - offset % page;
  const size_t end = offset + std::min(length, size_ - offset);
  advise_will_need(data_ + start, end - start);
}

void MemoryMap::release(size_t offset, size_t length) const {
  if (offset >= size_ || length == 0) return;
  static const size_t page = page_size();
  // Only the whole pages inside the range.
  const size_t start = (offset + page - 1) / page * page;
  const size_t end = (offset + std::min(length, size_ - offset)) / page * page;
  if (end > start) advise_release(data_ + start, end - start);
}

MemoryMap::MemoryMap(MemoryMap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryMap& MemoryMap::operator=(MemoryMap&& other) noexcept {
  // The old mapping goes with `taken`, at the end of this scope.
  MemoryMap taken(std::move(other));
  std::swap(data_, taken.data_);
  std::swap(size_, taken.size_);
  return *this;
}

MemoryMap::~MemoryMap() {
  if (data_ != nullptr) unmap(data_, size_);
}

}  // namespace plom::platform
