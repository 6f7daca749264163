/*
 * Computes CRC-32 checksums through libdeflate and converts bytes to and from hexadecimal text,
 * keeping no state between calls.
 */
#include "format/digest.h"

#include <libdeflate.h>

namespace plom {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Returns -1 for a non-digit, so callers must test the sign before combining nibbles.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Zero is the CRC of no bytes, hence the starting value.
uint32_t crc32(std::span<const uint8_t> bytes) { return crc32(0, bytes); }

uint32_t crc32(uint32_t before, std::span<const uint8_t> bytes) {
  return libdeflate_crc32(before, bytes.data(), bytes.size());
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = HEX_DIGITS[bytes[i] >> 4];
    text[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0F];
  }
  return text;
}

bool hex_decode(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    // Pairs decoded before a bad one stay written in `out`.
    if (high < 0 || low < 0) return false;
    out[i] = uint8_t(high << 4 | low);
  }
  return true;
}

std::string crc32_hex(uint32_t crc) {
  // Shifts fix the byte order on any host: 0xCBF43926 gives "00000000cbf43926".
  uint8_t wide[8] = {0, 0, 0, 0, uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                     uint8_t(crc)};
  return hex_encode(wide);
}

}  // namespace plom
