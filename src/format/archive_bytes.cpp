#include "format/archive_bytes.h"

#include <algorithm>

#include "platform/invariant.h"

namespace plom {

bool ArchiveBytes::read(uint64_t offset, std::span<uint8_t> out) const {
  PLOM_INVARIANT(offset <= size() && out.size() <= size() - offset, "read past the archive's end");
  return platform::copy_from_map(out.data(), view_.data() + offset, out.size());
}

void ArchiveBytes::will_read(std::span<const ByteRange> ranges) const {
  for (const ByteRange& range : ranges) {
    if (range.offset >= size()) continue;
    map_.will_need(size_t(range.offset), size_t(std::min(range.length, size() - range.offset)));
  }
}

void ArchiveBytes::done_reading(ByteRange range) const {
  if (range.offset >= size()) return;
  map_.done_with(size_t(range.offset), size_t(std::min(range.length, size() - range.offset)));
}

}  // namespace plom
