// UTF-8 validation with a description of the first invalid sequence, e.g.
// "invalid utf-8 sequence of 1 bytes from index 0" or "incomplete utf-8 byte
// sequence from index 3".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace plom {

// Nothing when `bytes` is well-formed UTF-8, else the description of its
// first invalid sequence, the index counted from the start of `bytes`.
std::optional<std::string> find_invalid_utf8(std::span<const uint8_t> bytes);

}  // namespace plom
