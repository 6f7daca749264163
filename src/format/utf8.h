// UTF-8 decoding rules in one place: the sequence at a position, well-formed
// or the maximal ill-formed subpart there; and validation with a description
// of the first invalid sequence, e.g. "invalid utf-8 sequence of 1 bytes from
// index 0" or "incomplete utf-8 byte sequence from index 3".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace plom {

struct Utf8Sequence {
  enum class Kind {
    well_formed,
    ill_formed,  // the bytes break the rules
    cut_short,   // a well-formed start that the end of the bytes cuts off
  };
  Kind kind = Kind::well_formed;
  // Bytes of the well-formed sequence, or of the maximal ill-formed subpart:
  // always at least 1, so stepping by it makes progress.
  size_t length = 1;
};

// The sequence starting at `index`, which must be below `bytes.size()`.
Utf8Sequence utf8_sequence_at(std::span<const uint8_t> bytes, size_t index);

// Nothing when `bytes` is well-formed UTF-8, else the description of its
// first invalid sequence, the index counted from the start of `bytes`.
std::optional<std::string> find_invalid_utf8(std::span<const uint8_t> bytes);

}  // namespace plom
