#include "format/utf8.h"

namespace plom {

namespace {

// Length of the sequence a lead byte starts; 0 for bytes that cannot lead
// (continuation bytes, overlong leads C0 and C1, and F5 and above).
size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after a lead byte. It is narrower than
// 80..BF for the leads that could otherwise start an overlong form, a
// surrogate or a value above U+10FFFF.
bool second_byte_fits(uint8_t lead, uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Sequence utf8_sequence_at(std::span<const uint8_t> bytes, size_t index) {
  using Kind = Utf8Sequence::Kind;
  const uint8_t lead = bytes[index];
  const size_t length = sequence_length(lead);
  if (length == 0) return {Kind::ill_formed, 1};
  // How many bytes of the sequence are valid before the fault.
  size_t valid = 1;
  while (valid < length && index + valid < bytes.size()) {
    const uint8_t next = bytes[index + valid];
    const bool fits = valid == 1 ? second_byte_fits(lead, next) : is_continuation(next);
    if (!fits) break;
    ++valid;
  }
  if (valid == length) return {Kind::well_formed, length};
  if (index + valid == bytes.size()) return {Kind::cut_short, valid};
  return {Kind::ill_formed, valid};
}

std::optional<std::string> find_invalid_utf8(std::span<const uint8_t> bytes) {
  for (size_t index = 0; index < bytes.size();) {
    // Stored paths are mostly ASCII: those bytes are passed over at once.
    if (bytes[index] < 0x80) {
      ++index;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(bytes, index);
    switch (sequence.kind) {
      case Utf8Sequence::Kind::well_formed:
        index += sequence.length;
        break;
      case Utf8Sequence::Kind::cut_short:
        return "incomplete utf-8 byte sequence from index " + std::to_string(index);
      case Utf8Sequence::Kind::ill_formed:
        return "invalid utf-8 sequence of " + std::to_string(sequence.length) +
               " bytes from index " + std::to_string(index);
    }
  }
  return std::nullopt;
}

}  // namespace plom
