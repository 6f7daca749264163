#include "platform/memory_map.h"

#include <windows.h>

#include <utility>

namespace plom::platform {

OsResult<MemoryMap> MemoryMap::map_whole(const File& file) {
  auto size = file.size();
  if (!size) return fail(size.error());
  // A mapping of an empty file is refused, and there is nothing to map anyway.
  if (*size == 0) return MemoryMap();
  HANDLE mapping = CreateFileMappingW(file.handle(), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return fail(OsError::last());
  // The view keeps the mapping object alive once its handle is closed.
  void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size_t(*size));
  OsError error = OsError::last();
  CloseHandle(mapping);
  if (data == nullptr) return fail(error);
  return MemoryMap(static_cast<const uint8_t*>(data), size_t(*size));
}

// Windows reads mapped files ahead on its own.
void MemoryMap::will_need(size_t, size_t) const {}

void MemoryMap::release(size_t offset, size_t length) const {
  if (offset >= size_ || length == 0) return;
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const size_t page = system.dwPageSize;
  const size_t start = (offset + page - 1) / page * page;
  const size_t end = (offset + (length < size_ - offset ? length : size_ - offset)) / page * page;
  // Unlocking pages that are not locked takes them out of the working set.
  if (end > start) (void)VirtualUnlock(const_cast<uint8_t*>(data_) + start, end - start);
}

// Large pages on Windows need a privilege few processes hold.
void advise_filling(void*, size_t) {}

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
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

}  // namespace plom::platform
