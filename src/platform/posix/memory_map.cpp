#include "platform/memory_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace plom::platform {

OsResult<MemoryMap> MemoryMap::map_whole(const File& file) {
  auto size = file.size();
  if (!size) return fail(size.error());
  // mmap refuses a length of 0, and there is nothing to map anyway.
  if (*size == 0) return MemoryMap();
  void* data = ::mmap(nullptr, size_t(*size), PROT_READ, MAP_SHARED, file.handle(), 0);
  if (data == MAP_FAILED) return fail(OsError::last());
  return MemoryMap(static_cast<const uint8_t*>(data), size_t(*size));
}

void MemoryMap::will_need(size_t offset, size_t length) const {
  if (offset >= size_ || length == 0) return;
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t start = offset - offset % page;
  const size_t end = offset + std::min(length, size_ - offset);
  (void)::madvise(const_cast<uint8_t*>(data_) + start, end - start, MADV_WILLNEED);
}

void MemoryMap::release(size_t offset, size_t length) const {
  if (offset >= size_ || length == 0) return;
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t start = (offset + page - 1) / page * page;
  const size_t end = (offset + std::min(length, size_ - offset)) / page * page;
  // A shared read-only map of a file: the pages come back from the file.
  if (end > start) (void)::madvise(const_cast<uint8_t*>(data_) + start, end - start, MADV_DONTNEED);
}

void advise_filling(void* memory, size_t length) {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the range can be backed so.
  constexpr uintptr_t LARGE_PAGE = uintptr_t(2) << 20;
  const uintptr_t start = (uintptr_t(memory) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  const uintptr_t end = (uintptr_t(memory) + length) & ~(LARGE_PAGE - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)length;
#endif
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
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace plom::platform
