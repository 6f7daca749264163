#include "format/codec.h"

namespace plom {

Codec codec_of_byte(uint8_t byte) {
  for (const CodecRow& row : CODEC_TABLE) {
    if (row.byte == byte) return row.codec;
  }
  return Codec::store;
}

uint8_t requested_codec_byte(std::optional<Codec> codec) {
  return codec ? codec_row(*codec).requested_byte : 0;
}

}  // namespace plom
