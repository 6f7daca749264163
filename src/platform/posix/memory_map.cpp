#include "platform/memory_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/units.h"

namespace plom::platform {

OsResult<const uint8_t*> MemoryMap::map(const File& file, size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.handle(), 0);
  if (data == MAP_FAILED) return fail(OsError::last());
  return static_cast<const uint8_t*>(data);
}

void MemoryMap::unmap(const uint8_t* data, size_t size) { ::munmap(const_cast<uint8_t*>(data), size); }

size_t MemoryMap::page_size() { return size_t(::sysconf(_SC_PAGESIZE)); }

void MemoryMap::advise_will_need(const uint8_t* data, size_t length) {
  (void)::madvise(const_cast<uint8_t*>(data), length, MADV_WILLNEED);
}

void MemoryMap::advise_release(const uint8_t* data, size_t length) {
  // A shared read-only map of a file: the pages come back from the file.
  (void)::madvise(const_cast<uint8_t*>(data), length, MADV_DONTNEED);
}

void advise_filling(void* memory, size_t length) {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the range can be backed so.
  constexpr uintptr_t LARGE_PAGE = uintptr_t(2 * MiB);
  const uintptr_t start = (uintptr_t(memory) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  const uintptr_t end = (uintptr_t(memory) + length) & ~(LARGE_PAGE - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)length;
#endif
}

}  // namespace plom::platform
