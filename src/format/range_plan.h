// The ranges a reader of many blocks will need, in the order it will need
// them, joined into few long ranges for a source that pays for each request
// (ArchiveBytes::fetch_ahead fetches them ahead of the reads).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/units.h"

namespace plom {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Where in a reader's order a need falls: (entry, chunk) for an extraction,
// (0, chunk) for one file. Compared as a pair.
using NeedStep = std::pair<uint64_t, uint64_t>;

// Bytes the reader needs, and the last step at which it still reads them.
struct Need {
  ByteRange range;
  NeedStep last;
};

// A range to fetch, and the last step of the needs it holds: once the
// reader is past it, the range can go.
struct PlannedRange {
  ByteRange range;
  NeedStep last;
};

struct JoinLimits {
  // No range is longer: a long run goes out as several.
  uint64_t longest = 32 * MiB;
  // Needs this close, one after the other in the archive, are fetched as
  // one, the bytes between them with them: a request costs more (20 ms of
  // a link of 100 Mbit/s carry as much).
  uint64_t widest_gap = 256 * KiB;
};

// Walks `needs` in order: a need inside the range being built, or after it
// within the gap and the length, joins it; any other (behind it, too far
// on) starts the next range, and one longer than a range is cut into
// several. Empty needs are left out. The needs' steps must not go back.
std::vector<PlannedRange> join_needs(std::span<const Need> needs, JoinLimits limits = {});

}  // namespace plom
