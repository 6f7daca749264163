#include "platform/memory_map.h"

#include <windows.h>

#include "platform/handle.h"

namespace plom::platform {

OsResult<const uint8_t*> MemoryMap::map(const File& file, size_t size) {
  const OwnedHandle mapping(CreateFileMappingW(file.handle(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return fail(OsError::last());
  // The view keeps the mapping object alive once its handle is closed.
  void* data = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, size);
  if (data == nullptr) return fail(OsError::last());
  return static_cast<const uint8_t*>(data);
}

void MemoryMap::unmap(const uint8_t* data, size_t) { UnmapViewOfFile(data); }

size_t MemoryMap::page_size() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwPageSize;
}

// Windows reads mapped files ahead on its own.
void MemoryMap::advise_will_need(const uint8_t*, size_t) {}

void MemoryMap::advise_release(const uint8_t* data, size_t length) {
  // Unlocking pages that are not locked takes them out of the working set.
  (void)VirtualUnlock(const_cast<uint8_t*>(data), length);
}

// Large pages on Windows need a privilege few processes hold.
void advise_filling(void*, size_t) {}

}  // namespace plom::platform
