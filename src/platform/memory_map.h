// A read-only map of a whole file. Move-only; unmaps on destruction. The
// checks and the bookkeeping are here (platform/memory_map.cpp, and
// platform/guarded_copy.cpp for copy_from_map); posix/ and windows/ map,
// unmap and advise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file.h"
#include "platform/os_error.h"

namespace plom::platform {

class MemoryMap {
 public:
  // Maps all of `file`; an empty file gives an empty map. The map stays valid
  // after `file` is closed.
  static OsResult<MemoryMap> map_whole(const File& file);

  MemoryMap() = default;
  MemoryMap(MemoryMap&& other) noexcept;
  MemoryMap& operator=(MemoryMap&& other) noexcept;
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // Tells the system that bytes [offset, offset + length) will be read
  // soon, so that it can start bringing them in. Only a hint.
  void will_need(size_t offset, size_t length) const;
  // Tells the system that bytes [offset, offset + length) will not be read
  // again soon: the whole pages inside leave this process's resident set,
  // while the system's file cache may keep them. Only a hint; a later read
  // brings them back.
  void release(size_t offset, size_t length) const;

 private:
  MemoryMap(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The system's part. Ranges handed to the advice calls lie inside the map.
  static OsResult<const uint8_t*> map(const File& file, size_t size);  // size > 0
  static void unmap(const uint8_t* data, size_t size);
  static size_t page_size();
  static void advise_will_need(const uint8_t* data, size_t length);
  static void advise_release(const uint8_t* data, size_t length);

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Tells the system that `length` bytes at `memory`, allocated and not yet
// touched, are about to be written whole: where it can, it then backs them
// with large pages, which take far fewer faults to fill. Only a hint.
void advise_filling(void* memory, size_t length);

// Copies `count` bytes out of a mapping. When the mapped file has shrunk
// underneath and the pages are gone, returns false instead of letting the
// access kill the process. Other faults are passed on as before. Any
// thread may copy at any time; the first copy installs the signal handler
// this needs, once for the life of the process.
bool copy_from_map(void* destination, const uint8_t* source, size_t count);

}  // namespace plom::platform
