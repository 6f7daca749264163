// The manifest model's compact parts: a file's chunk ids and the path index.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/chunk_ids.h"
#include "format/path_index.h"

namespace plom {
namespace {

std::vector<uint64_t> as_vector(const ChunkIds& ids) { return {ids.begin(), ids.end()}; }

// Held in place up to one id, on the heap past it: each way the list keeps
// its ids in order through growth, copies, moves and assignment.
TEST(ChunkIds, KeepTheirIdsInOrderHoweverHeld) {
  for (size_t count : {0, 1, 2, 3, 17, 1000}) {
    SCOPED_TRACE(count);
    std::vector<uint64_t> expected;
    ChunkIds ids;
    for (size_t i = 0; i < count; ++i) {
      expected.push_back(i * 7 + 3);
      ids.push_back(i * 7 + 3);
    }
    EXPECT_EQ(as_vector(ids), expected);
    EXPECT_EQ(ids.size(), count);
    EXPECT_EQ(ids.empty(), count == 0);
    if (count > 0) {
      EXPECT_EQ(ids.front(), 3u);
    }
    EXPECT_EQ(ChunkIds(expected), ids);

    ChunkIds copy = ids;
    EXPECT_EQ(as_vector(copy), expected);
    ChunkIds reserved;
    reserved.reserve(count);
    for (uint64_t id : expected) reserved.push_back(id);
    EXPECT_EQ(reserved, ids);

    ChunkIds moved = std::move(copy);
    EXPECT_EQ(as_vector(moved), expected);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty, and usable
    copy.push_back(5);
    EXPECT_EQ(as_vector(copy), std::vector<uint64_t>{5});

    ChunkIds assigned = {1, 2, 3};
    assigned = ids;
    EXPECT_EQ(as_vector(assigned), expected);
    assigned = ChunkIds{9};
    EXPECT_EQ(as_vector(assigned), std::vector<uint64_t>{9});
  }
  EXPECT_NE(ChunkIds({1, 2}), ChunkIds({1}));
  EXPECT_NE(ChunkIds({1, 2}), ChunkIds({1, 3}));
}

struct Named {
  std::string text;
  std::string_view path() const { return text; }
};

TEST(PathIndex, FindsEachPathAtItsLastEntry) {
  std::vector<Named> files;
  for (int i = 0; i < 3000; ++i) files.push_back({"d" + std::to_string(i % 50) + "/f" + std::to_string(i)});
  files.push_back({"d1/f1"});  // a later duplicate wins
  files.push_back({""});
  PathIndex index;
  index.build(files);
  EXPECT_EQ(index.find(files, "d1/f1"), files.size() - 2);
  EXPECT_EQ(index.find(files, ""), files.size() - 1);
  for (size_t i = 0; i < 3000; ++i) {
    if (i != 1) {
      EXPECT_EQ(index.find(files, files[i].path()), i) << files[i].text;
    }
  }
  for (const char* absent : {"d1/f", "d1/f10000", "f1", "d1/f1/"}) EXPECT_EQ(index.find(files, absent), std::nullopt);

  const std::vector<Named> none;
  PathIndex empty;
  empty.build(none);
  EXPECT_EQ(empty.find(none, ""), std::nullopt);
}

}  // namespace
}  // namespace plom
