#include "format/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace plom {
namespace {

TEST(CodecTable, ReadsEachByteAsItsCodecAndBoundsItsOutput) {
  struct Case {
    uint8_t byte;
    Codec codec;
    uint64_t payload_length;
    uint64_t largest;
  };
  const Case cases[] = {
      {0, Codec::store, 100, 100},
      {1, Codec::zstd, 100, TRUSTED_BLOCK_SIZE},
      {1, Codec::zstd, 3 * TRUSTED_BLOCK_SIZE, TRUSTED_BLOCK_SIZE},
      // A byte no row validates reads as "store": its payload as it lies.
      {2, Codec::store, 100, 100},
      {255, Codec::store, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.byte));
    const Codec codec = codec_of_byte(c.byte);
    EXPECT_EQ(codec, c.codec);
    EXPECT_EQ(largest_decoded_size(codec, c.payload_length), c.largest);
  }
}

TEST(CodecTable, EveryRowIsFoundByItsBytes) {
  for (const CodecRow& row : CODEC_TABLE) {
    SCOPED_TRACE(int(row.byte));
    EXPECT_EQ(&codec_row(row.codec), &row);
    EXPECT_EQ(codec_of_byte(row.byte), row.codec);
    EXPECT_EQ(requested_codec_byte(row.codec), row.requested_byte);
    EXPECT_NE(row.requested_byte, requested_codec_byte(std::nullopt));
  }
  EXPECT_EQ(requested_codec_byte(std::nullopt), 0);
  EXPECT_EQ(codec_row(Codec::store).stored_as_is, true);
  EXPECT_EQ(codec_row(Codec::zstd).stored_as_is, false);
}

}  // namespace
}  // namespace plom
