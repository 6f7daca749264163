#include "format/coding.h"

namespace plom {

void write_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(char((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(char(value));
}

Result<VarintRead> read_varint(std::span<const uint8_t> body, size_t position) {
  // Nine groups of seven bits, then a tenth byte for the 64th bit.
  constexpr size_t FULL_GROUPS = 9;
  const size_t available = position < body.size() ? body.size() - position : 0;
  auto end_of_data = [&] {
    return fail(ArchiveError("Unexpected end of data reading varint at offset " +
                             std::to_string(position)));
  };
  uint64_t value = 0;
  for (size_t i = 0; i < FULL_GROUPS; ++i) {
    if (i == available) return end_of_data();
    uint8_t byte = body[position + i];
    value |= uint64_t(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return VarintRead{value, position + i + 1};
  }
  if (available == FULL_GROUPS) return end_of_data();
  uint8_t last = body[position + FULL_GROUPS];
  if (last & 0x80) {
    return fail(ArchiveError("Varint too large at offset " + std::to_string(position)));
  }
  // Only the lowest bit fits; the format drops the others without complaint.
  value |= uint64_t(last) << 63;
  return VarintRead{value, position + FULL_GROUPS + 1};
}

}  // namespace plom
