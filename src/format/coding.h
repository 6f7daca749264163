// Byte-level encoding: little-endian fixed-width loads and stores, unsigned
// LEB128 varints, zigzag encoding. ByteReader is where untrusted bytes enter: every
// read is bounds-checked here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "format/error.h"

namespace plom {

inline uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load_u64_le(const uint8_t* p) {
  return uint64_t(load_u32_le(p)) | uint64_t(load_u32_le(p + 4)) << 32;
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Minimal LEB128 form, 1 to 10 bytes.
void write_varint(std::string& out, uint64_t value);

inline uint64_t zigzag_encode(int64_t n) {
  return (uint64_t(n) << 1) ^ uint64_t(n >> 63);
}

inline int64_t zigzag_decode(uint64_t n) {
  return int64_t(n >> 1) ^ -int64_t(n & 1);
}

// A varint byte length, then the bytes.
inline void write_text(std::string& out, std::string_view text) {
  write_varint(out, text.size());
  out.append(text);
}

struct VarintRead {
  uint64_t value;
  size_t next;
};

// Reads a varint of at most 10 bytes starting at `position`. Errors:
// "Varint too large at offset {pos}", "Unexpected end of data reading varint
// at offset {pos}".
Result<VarintRead> read_varint(std::span<const uint8_t> body, size_t position);

// A forward cursor over untrusted bytes.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }

  Result<uint64_t> varint() {
    uint64_t value = 0;
    if (short_varint(value)) return value;
    auto read = read_varint(bytes_, position_);
    PLOM_FORWARD_IF_ERROR(read);
    position_ = read->next;
    return read->value;
  }
  // Reads a varint of at most nine bytes where the data cannot end before
  // a tenth, as most are (counts, indexes, small sizes), with no error to
  // make; returns false, consuming nothing, for any other, which varint()
  // reads.
  bool short_varint(uint64_t& out) {
    if (remaining() < MAX_VARINT_SIZE) return false;
    uint64_t value = 0;
    for (size_t i = 0; i + 1 < MAX_VARINT_SIZE; ++i) {
      const uint8_t byte = bytes_[position_ + i];
      value |= uint64_t(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        position_ += i + 1;
        out = value;
        return true;
      }
    }
    return false;
  }

  // Each returns false, consuming nothing, when too few bytes remain.
  bool byte(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[position_++];
    return true;
  }
  bool bytes(size_t count, std::span<const uint8_t>& out) {
    if (remaining() < count) return false;
    out = bytes_.subspan(position_, count);
    position_ += count;
    return true;
  }

 private:
  static constexpr size_t MAX_VARINT_SIZE = 10;

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace plom
