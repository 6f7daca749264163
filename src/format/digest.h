// SHA-256 and CRC-32 from hardware-accelerated libraries, and the lowercase
// hexadecimal text in which digests leave the library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plom {

// A SHA-256 digest as its 32 raw bytes, as the manifest stores it.
using Sha256Digest = std::array<uint8_t, 32>;

// One implementation per system, picked by the build (format/sha256/).
Sha256Digest sha256(std::span<const uint8_t> bytes);
// SHA-256 over bytes that arrive in pieces, in order; its state belongs to
// the implementation.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const uint8_t> bytes);
  // The digest of everything given so far; the hasher then starts afresh.
  Sha256Digest finish();

 private:
  struct State;
  State* state_;
};

// The standard CRC-32 (reflected 0xEDB88320, as zlib's); the second form
// goes on from the CRC of the bytes before.
uint32_t crc32(std::span<const uint8_t> bytes);
uint32_t crc32(uint32_t before, std::span<const uint8_t> bytes);

// Lowercase, two digits per byte, most significant nibble first.
std::string hex_encode(std::span<const uint8_t> bytes);
// Decodes exactly `out.size()` bytes; false if the text is not that many
// pairs of hexadecimal digits (either case).
bool hex_decode(std::string_view text, std::span<uint8_t> out);

// A CRC-32 widened to 64 bits, as 16 lowercase hexadecimal digits: as
// messages show a block's checksum.
std::string crc32_hex(uint32_t crc);

}  // namespace plom
