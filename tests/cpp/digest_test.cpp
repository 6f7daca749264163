/*
 * Checks SHA-256, CRC-32 and hex conversion against fixed vectors, and the incremental hasher
 * against the one-call digest, which the vectors pin down separately.
 */
#include "format/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support.h"

namespace plom {
namespace {

// The span borrows the text's storage, so the text must outlive it.
std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(hex_encode(sha256(text_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crc32(text_bytes("abc")), 0x352441c2u);
  EXPECT_EQ(crc32(text_bytes("123456789")), 0xcbf43926u);
  EXPECT_EQ(crc32({}), 0u);
  // The 32-bit value is padded to sixteen digits, eight zeros first.
  EXPECT_EQ(crc32_hex(0x352441c2u), "00000000352441c2");
  EXPECT_EQ(crc32_hex(0xffffffffu), "00000000ffffffff");
}

TEST(Digest, MillionByteVector) {
  // One million 'a': the FIPS 180-2 long test vector.
  std::string million(1000000, 'a');
  EXPECT_EQ(hex_encode(sha256(text_bytes(million))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Fed in pieces of any size, including none, the hasher gives the one-call
// digest; after finish() it starts afresh.
TEST(Digest, HasherInPiecesMatchesOneCall) {
  const std::string text = test::random_bytes(100000);
  const auto bytes = text_bytes(text);
  Sha256Hasher hasher;
  // 63, 64 and 65 straddle SHA-256's 64-byte block; one hasher serves all rounds, so state left by
  // finish() would spoil the next.
  for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4096), bytes.size()}) {
    SCOPED_TRACE(piece);
    for (size_t done = 0; done < bytes.size(); done += piece) {
      // The last piece may be short: at 4096, 24 full pieces leave 1696 bytes.
      hasher.update(bytes.subspan(done, std::min(piece, bytes.size() - done)));
      hasher.update({});
    }
    EXPECT_EQ(hasher.finish(), sha256(bytes));
  }
  EXPECT_EQ(hasher.finish(), sha256({}));
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const uint8_t raw[] = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(raw), "007fabff");
  uint8_t out[4] = {};
  ASSERT_TRUE(hex_decode("007FabFF", out));
  // Compared as vectors, since bare arrays would compare by address.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(raw, raw + 4));
}

TEST(Hex, RejectsWrongLengthOrDigits) {
  uint8_t out[2];
  // Two output bytes need exactly four digits: the first three texts fail by length, the rest by a
  // character.
  for (std::string_view text : {"abc", "abcdef", "", "ab g", "zz00", "0x12"}) {
    EXPECT_FALSE(hex_decode(text, out)) << text;
  }
}

}  // namespace
}  // namespace plom
