// Needs joined into the ranges a remote reader fetches ahead.
#include "format/range_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plom {
namespace {

// Needs of 10 units each at the given offsets (in KiB), at steps 0, 1, ...;
// ranges as (offset, length, last step) in KiB.
struct Case {
  const char* name;
  std::vector<uint64_t> needs;
  JoinLimits limits;
  // The last step is that of the latest need the range serves, even when that need did not make it
  // longer.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> ranges;
};

TEST(RangePlan, NeedsJoinIntoRangesWithinTheLimits) {
  // Ranges of at most 100 KiB, joined across gaps of at most 5 KiB. Needs at 0 and 15 leave a gap
  // of 5 and join; 0 and 16 leave 6 and do not.
  const JoinLimits small{100 * KiB, 5 * KiB};
  const std::vector<Case> cases = {
      {"one after the other", {0, 10, 20}, small, {{0, 30, 2}}},
      {"gaps within the widest joined", {0, 15, 30}, small, {{0, 40, 2}}},
      {"a gap wider than that starts the next", {0, 16, 26}, small, {{0, 10, 0}, {16, 20, 2}}},
      {"cut at the longest", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, small,
       {{0, 100, 9}, {100, 20, 11}}},
      {"one inside the range moves its step on", {0, 10, 5, 0}, small, {{0, 20, 3}}},
      {"overlapping, ahead", {0, 8, 16}, small, {{0, 26, 2}}},
      {"behind the range starts the next", {50, 60, 10, 20}, small, {{50, 20, 1}, {10, 20, 3}}},
      {"the same block again later", {0, 200, 0}, small, {{0, 10, 0}, {200, 10, 1}, {0, 10, 2}}},
      {"the defaults join small files' blocks", {0, 10, 20, 300}, {}, {{0, 30, 2}, {300, 10, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Need> needs;
    // The first half of the step stays 0, so the table lists only the second, the need's index.
    for (size_t i = 0; i < c.needs.size(); ++i) needs.push_back({{c.needs[i] * KiB, 10 * KiB}, {0, i}});
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> ranges;
    for (const PlannedRange& range : join_needs(needs, c.limits)) {
      EXPECT_EQ(range.last.first, 0u);
      ranges.emplace_back(range.range.offset / KiB, range.range.length / KiB, range.last.second);
    }
    // Order counts too: ranges follow the needs, not their offsets, and a block needed again after
    // another range began is planned twice.
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST(RangePlan, ALongNeedIsCutAndEmptyOnesLeftOut) {
  // The 250 bytes from 10 are cut at 110 and 210, leaving a last piece of 50. Each piece carries
  // the step of the whole need, and the empty needs on either side add neither a range nor a step.
  const std::vector<Need> needs = {{{0, 0}, {0, 0}}, {{10, 250}, {1, 0}}, {{500, 0}, {1, 1}}};
  const std::vector<PlannedRange> ranges = join_needs(needs, {100, 5});
  ASSERT_EQ(ranges.size(), 3u);
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].range.offset, 10 + 100 * i);
    EXPECT_EQ(ranges[i].range.length, i < 2 ? 100u : 50u);
    EXPECT_EQ(ranges[i].last, (NeedStep{1, 0}));
  }
}

}  // namespace
}  // namespace plom
