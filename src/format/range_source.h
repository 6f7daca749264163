// An archive that is not a local file: its bytes come from elsewhere (a
// server, a Python file object) by ranges, several asked for at once so that
// they travel together. ArchiveBytes reads such a source; the module
// implements it over Python objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "format/error.h"
#include "platform/buffer.h"

namespace plom {

// Bytes [offset, offset + out.size()) of the archive, to be put in `out`.
struct RangeRead {
  uint64_t offset = 0;
  std::span<uint8_t> out;
};

// The two ends of an archive, as opening asks for them.
struct SourceEnds {
  ByteBuffer head;  // the first bytes asked for, fewer only when the archive is shorter
  ByteBuffer tail;  // the last bytes asked for, likewise: then the whole archive
  // The archive's length, where the source had it with the ends (a file's
  // size, an answer that names it, or one asked for alongside): without it
  // a full tail cannot be placed, and opening asks length().
  std::optional<uint64_t> length;
};

// A fetch on its way. Dropped before its outcome was waited for, it is given
// up, and writes nothing more into the reads' memory.
class PendingFetch {
 public:
  virtual ~PendingFetch() = default;
  // Waits until every read is filled, or the fetch failed; once.
  virtual Status wait() = 0;
};

class RangeSource {
 public:
  virtual ~RangeSource() = default;

  // The first `head` and the last `tail` bytes, sent together: one round
  // trip, without asking for the length first (but alongside, where the
  // answers do not tell it and the source can send both at once).
  virtual Result<SourceEnds> fetch_ends(uint64_t head, uint64_t tail) = 0;

  // The archive's length now, for when the ends did not tell it.
  virtual Result<uint64_t> length() = 0;

  // Fills every read; the reads are sent together, not one after another.
  // Any thread may call, several at once. A failure is an error whose text
  // says why the bytes could not be had.
  virtual Status fetch(std::span<const RangeRead> reads) = 0;

  // Starts fetching `reads`, whose memory stays valid until the fetch is
  // waited for or dropped, so that it travels while the caller works. A
  // source that cannot send a request and go on fetches when waited for,
  // as this one does. Any thread may call.
  virtual std::unique_ptr<PendingFetch> start(std::span<const RangeRead> reads);
};

}  // namespace plom
