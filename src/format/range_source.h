// An archive that is not a local file: its bytes come from elsewhere (a
// server, a Python file object) by ranges, several asked for at once so that
// they travel together. ArchiveBytes reads such a source; the module
// implements it over Python objects.
#pragma once

#include <cstdint>
#include <span>

#include "format/error.h"

namespace plom {

// Bytes [offset, offset + out.size()) of the archive, to be put in `out`.
struct RangeRead {
  uint64_t offset = 0;
  std::span<uint8_t> out;
};

class RangeSource {
 public:
  virtual ~RangeSource() = default;

  // The archive's length, as it was when the source was opened.
  virtual uint64_t size() const = 0;

  // Fills every read, each within size(); the reads are sent together, not
  // one after another. Any thread may call, several at once. A failure is
  // an error whose text says why the bytes could not be had.
  virtual Status fetch(std::span<const RangeRead> reads) = 0;
};

}  // namespace plom
