/*
 * Pins the varint and zigzag coding to exact bytes, positions and error messages. Writing must
 * give the shortest form, while reading also accepts longer ones of up to ten bytes. read_varint
 * takes a whole body and a position and returns the value with the position after it, so that the
 * next read can start there.
 */
#include "format/coding.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace plom {
namespace {

// All 64 bits set: nine varint bytes carry 63 of them, so the last bit needs a tenth byte.
constexpr uint64_t LARGEST = std::numeric_limits<uint64_t>::max();

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

std::string encoded(uint64_t value) {
  std::string out;
  write_varint(out, value);
  return out;
}

TEST(Varint, WritesTheMinimalForm) {
  struct Case {
    uint64_t value;
    std::string expected;
  };
  // Seven bits a byte, lowest first, with the top bit set on all but the last: 65536 is 4 << 14,
  // hence two empty groups and then 0x04. Zero is built by length because the literal "\0" would
  // make an empty string.
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {3, "\x03"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {65536, "\x80\x80\x04"},
      {1048576, "\x80\x80\x40"},
      {LARGEST, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.expected) << c.value;
}

TEST(Varint, RoundTripsAtEveryWidth) {
  for (int shift = 0; shift < 64; ++shift) {
    // Values on either side of a power of two cover the points where the length changes, such as
    // 127 in one byte and 128 in two.
    for (uint64_t value : {uint64_t(1) << shift, (uint64_t(1) << shift) - 1, LARGEST >> shift}) {
      std::string text = "\x07";  // the varint starts at 1
      write_varint(text, value);
      std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      auto read = read_varint(body, 1);
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->value, value);
      EXPECT_EQ(read->next, text.size());
    }
  }
}

TEST(Varint, ReadsAnyFormUpToTenBytes) {
  struct Case {
    std::vector<uint8_t> body;
    size_t position;
    uint64_t value;
    size_t next;
  };
  const Case cases[] = {
      {bytes({0x80, 0x00}), 0, 0, 2},  // non-minimal zero
      {bytes({0x55, 0x80, 0x80, 0x04, 0x55}), 1, 65536, 4},
      // The tenth byte adds only its lowest bit; bits 1 to 6 are dropped.
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), 0, LARGEST, 10},
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), 0, LARGEST, 10},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7e}), 0, 0, 10},
  };
  for (const auto& c : cases) {
    auto read = read_varint(c.body, c.position);
    ASSERT_TRUE(read.ok()) << read.error().render();
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->next, c.next);
  }
}

// The offset reported is that of the varint's first byte, wherever the fault lies. Nine bytes that
// each announce another are cut short; a tenth that still does is too large, even with no data
// after it.
TEST(Varint, ReportsWhereTheFaultyVarintStarts) {
  struct Case {
    std::vector<uint8_t> body;
    size_t position;
    std::string message;
  };
  const Case cases[] = {
      {{}, 0, "Unexpected end of data reading varint at offset 0"},
      {bytes({1, 2, 3}), 3, "Unexpected end of data reading varint at offset 3"},
      {bytes({1, 2, 3}), 7, "Unexpected end of data reading varint at offset 7"},
      {bytes({0, 0x80, 0x80}), 1, "Unexpected end of data reading varint at offset 1"},
      {bytes({0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 1,
       "Unexpected end of data reading varint at offset 1"},
      {bytes({0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80}), 2,
       "Varint too large at offset 2"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 0,
       "Varint too large at offset 0"},
  };
  for (const auto& c : cases) {
    auto read = read_varint(c.body, c.position);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().render(), c.message);
  }
}

// A non-negative n becomes 2n and a negative one -2n - 1, so the two extremes land on 2^64 - 2 and
// 2^64 - 1.
TEST(Zigzag, MapsSmallMagnitudesToSmallValues) {
  EXPECT_EQ(zigzag_encode(0), 0u);
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
  EXPECT_EQ(zigzag_encode(std::numeric_limits<int64_t>::max()),
            std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(zigzag_encode(std::numeric_limits<int64_t>::min()),
            std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace plom
