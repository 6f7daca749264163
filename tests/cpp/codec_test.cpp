/*
 * Checks the codec table and the decode functions its rows hold. The first two tests pin how a
 * stored byte leads to a codec, and a codec to its row and to the most bytes a payload may decode
 * to. The later ones encode a block with a small helper, view the result as archive bytes and run
 * it through a row's whole-block and sliced decoders. Each of those tests shares one set of
 * decoder contexts across its cases.
 */
#include "format/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/archive_bytes.h"
#include "format/digest.h"
#include "format/zstd_stream.h"
#include "platform/buffer.h"
#include "test_support.h"

namespace plom {
namespace {

TEST(CodecTable, ReadsEachByteAsItsCodecAndBoundsItsOutput) {
  struct Case {
    uint8_t byte;
    Codec codec;
    uint64_t payload_length;
    uint64_t largest;
  };
  // The bound for zstd stays at TRUSTED_BLOCK_SIZE however long the payload is, while a stored
  // payload is bounded by its own length, down to 0.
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
    // Comparing addresses shows that the lookup gives the table's own row and not a copy of it.
    EXPECT_EQ(&codec_row(row.codec), &row);
    EXPECT_EQ(codec_of_byte(row.byte), row.codec);
    EXPECT_EQ(requested_codec_byte(row.codec), row.requested_byte);
    // No codec may use the byte that stands for no request, which is 0, or a request for it could
    // not be told from none.
    EXPECT_NE(row.requested_byte, requested_codec_byte(std::nullopt));
  }
  EXPECT_EQ(requested_codec_byte(std::nullopt), 0);
  EXPECT_EQ(codec_row(Codec::store).stored_as_is, true);
  EXPECT_EQ(codec_row(Codec::zstd).stored_as_is, false);
}

// A block's payload as a codec writes it.
using Encode = ByteBuffer (*)(std::span<const uint8_t> block);

ByteBuffer as_is(std::span<const uint8_t> block) {
  ByteBuffer payload;
  payload.append(block);
  return payload;
}

ByteBuffer zstd_frame(std::span<const uint8_t> block) {
  ZstdStreamEncoder encoder(3, ZstdStreamEncoder::ContentSize::recorded);
  ByteBuffer frame;
  EXPECT_TRUE(encoder.compress(block, false, frame).ok());
  return frame;
}

struct DecodeCase {
  uint8_t byte;
  Encode encode;
};
// Every row's byte, and one no row validates, which reads as "store".
const DecodeCase DECODE_CASES[] = {{0, as_is}, {1, zstd_frame}, {255, as_is}};

TEST(CodecDecoding, EveryRowDecodesItsPayloadWholeAndInSlices) {
  // A codec added to the table without an encoder in DECODE_CASES fails here instead of going
  // untested below.
  for (const CodecRow& row : CODEC_TABLE) {
    EXPECT_TRUE(std::any_of(std::begin(DECODE_CASES), std::end(DECODE_CASES),
                            [&](const DecodeCase& c) { return c.byte == row.byte; }))
        << int(row.byte);
  }
  // Past a piece of checked reading and a zstd scratch buffer.
  const std::string text = test::random_bytes(100 * KiB) + std::string(200 * KiB, 'x');
  const std::span<const uint8_t> block = test::as_bytes(text);
  DecoderContexts contexts;
  for (const DecodeCase& c : DECODE_CASES) {
    const CodecRow& row = codec_row(codec_of_byte(c.byte));
    const ByteBuffer encoded = c.encode(block);
    const ArchiveBytes bytes = ArchiveBytes::viewing(encoded.span());
    const BlockPayload payload{bytes, {0, encoded.size()}, block.size()};
    for (const bool checked : {false, true}) {
      SCOPED_TRACE(testing::Message() << int(c.byte) << (checked ? " checked" : ""));
      // The variable is not reset between the decodes of a case, so each decode has to leave the
      // checksum of its own encoded payload, not one continued from the call before.
      uint32_t crc = 0;
      uint32_t* input_crc = checked ? &crc : nullptr;
      auto expect_decoded = [&](const Result<uint64_t>& size) {
        ASSERT_TRUE(size.ok()) << size.error().render();
        EXPECT_EQ(*size, block.size());
        if (checked) {
          EXPECT_EQ(crc, crc32(encoded.span()));
        }
      };

      // At least the bytes kept, more where the buffer has the room.
      ByteBuffer whole;
      // The decoder reports the full 307200 bytes even where only 1000 are to be kept. The buffer
      // may come out larger than asked, so the comparison covers whatever both it and the block
      // hold.
      for (const size_t keep : {block.size(), size_t(1000)}) {
        expect_decoded(row.decode(contexts, payload, keep, whole, input_crc));
        EXPECT_GE(whole.size(), keep);
        EXPECT_TRUE(std::ranges::equal(whole.span(), block.first(std::min(whole.size(), block.size()))));
      }

      std::vector<uint8_t> all(block.size());
      std::vector<uint8_t> head(5000);
      std::vector<uint8_t> across(200 * KiB);
      const std::vector<DecodedSlice> one = {{0, all}};
      // The slices cover bytes 10 to 5009 and 4000 to 208799, so 1010 bytes go to both, and the
      // second runs from the random part into the repeated one at 102400.
      const std::vector<DecodedSlice> overlapping = {{10, head}, {4000, across}};
      expect_decoded(row.decode_slices(contexts, payload, one, input_crc));
      EXPECT_TRUE(std::ranges::equal(all, block));
      expect_decoded(row.decode_slices(contexts, payload, overlapping, input_crc));
      EXPECT_TRUE(std::ranges::equal(head, block.subspan(10, head.size())));
      EXPECT_TRUE(std::ranges::equal(across, block.subspan(4000, across.size())));
    }
  }
}

TEST(CodecDecoding, APayloadDecodingPastTheLargestOutputFails) {
  const std::vector<uint8_t> block(TRUSTED_BLOCK_SIZE + 1, 'z');
  DecoderContexts contexts;
  for (const DecodeCase& c : DECODE_CASES) {
    const CodecRow& row = codec_row(codec_of_byte(c.byte));
    const ByteBuffer encoded = c.encode(block);
    const ArchiveBytes bytes = ArchiveBytes::viewing(encoded.span());
    // The payload claims a size of 1, so the limit that stops the decode has to come from the
    // codec and not from the size given here.
    const BlockPayload payload{bytes, {0, encoded.size()}, 1};
    SCOPED_TRACE(int(c.byte));
    ByteBuffer whole;
    std::vector<uint8_t> head(100);
    const DecodedSlice slice{0, head};
    const Result<uint64_t> decoded[] = {row.decode(contexts, payload, 100, whole, nullptr),
                                        row.decode_slices(contexts, payload, {&slice, 1}, nullptr)};
    for (const Result<uint64_t>& size : decoded) {
      // A payload stored as is is its own block, never larger.
      if (size.ok()) {
        EXPECT_EQ(*size, largest_decoded_size(row.codec, encoded.size()));
      } else {
        EXPECT_EQ(size.error().render(), "block decodes to more than 8388608 bytes");
      }
      EXPECT_EQ(size.ok(), row.stored_as_is);
    }
  }
}

}  // namespace
}  // namespace plom
