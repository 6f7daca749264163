/*
 * Turns a reader's needs into fetch ranges in one forward pass, comparing each need with the
 * newest range only.
 */
#include "format/range_plan.h"

#include <algorithm>

namespace plom {

std::vector<PlannedRange> join_needs(std::span<const Need> needs, JoinLimits limits) {
  std::vector<PlannedRange> ranges;
  for (const Need& need : needs) {
    const ByteRange& wanted = need.range;
    if (wanted.length == 0) continue;
    const uint64_t end = wanted.offset + wanted.length;
    if (!ranges.empty()) {
      PlannedRange& last = ranges.back();
      const uint64_t last_end = last.range.offset + last.range.length;
      const bool ahead = wanted.offset >= last.range.offset && wanted.offset <= last_end + limits.widest_gap;
      // The larger end counts, so a need inside the range never shortens it: [20, 50) leaves [0,
      // 100) as it is.
      if (ahead && std::max(end, last_end) - last.range.offset <= limits.longest) {
        last.range.length = std::max(end, last_end) - last.range.offset;
        last.last = need.last;
        continue;
      }
    }
    // With `longest` at 32 MiB, 70 MiB become 32, 32 and 6; the next need may join the 6.
    for (uint64_t at = wanted.offset; at < end; at += limits.longest) {
      ranges.push_back({{at, std::min(limits.longest, end - at)}, need.last});
    }
  }
  return ranges;
}

}  // namespace plom
