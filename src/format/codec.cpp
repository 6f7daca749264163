#include "format/codec.h"

#include <array>

#include "platform/invariant.h"

namespace plom {
namespace {

// In the order of the enum, so a codec's row is at its value.
constexpr std::array<CodecRow, 2> CODECS{{
    {Codec::store, 0, 1, true},
    {Codec::zstd, 1, 2, false},
}};

}  // namespace

std::span<const CodecRow> codec_table() { return CODECS; }

const CodecRow& codec_row(Codec codec) {
  const size_t position = size_t(codec);
  PLOM_INVARIANT(position < CODECS.size() && CODECS[position].codec == codec, "a codec without its row");
  return CODECS[position];
}

Codec codec_of_byte(uint8_t byte) {
  for (const CodecRow& row : CODECS) {
    if (row.byte == byte) return row.codec;
  }
  return Codec::store;
}

uint8_t requested_codec_byte(std::optional<Codec> codec) {
  return codec ? codec_row(*codec).requested_byte : 0;
}

}  // namespace plom
