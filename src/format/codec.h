// The codecs a block's payload may be written in, as one table: the byte
// that names each in the manifest and what a reader may assume of it. The
// readers ask the table, never compare codec values, so a new codec is one
// row here and its decoding beside the others in the block cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <iterator>

#include "platform/units.h"

namespace plom {

// How a block's payload is stored. The manifest writes it as one byte.
enum class Codec : uint8_t { store, zstd };

// A payload that must be decoded yields at most this many bytes, whatever
// its recorded raw_size says: blocks written by pack hold about 1 MiB
// (small files, or one chunk of a large file), or at high levels about
// 4 MiB and one more file or chunk, so an intact block whose recorded size
// is wrong still reads back, while a few kilobytes of payload cannot unpack
// into gigabytes. A zstd decoder's window is bounded to match.
inline constexpr uint64_t TRUSTED_BLOCK_SIZE = 8 * MiB;
inline constexpr int TRUSTED_WINDOW_LOG = 23;
static_assert(uint64_t(1) << TRUSTED_WINDOW_LOG == TRUSTED_BLOCK_SIZE);

struct CodecRow {
  Codec codec;
  uint8_t byte;            // in a block entry and in the manifest's defaults
  uint8_t requested_byte;  // in a file entry, for the packer's request
  // The payload is the decoded bytes themselves: any range is read where it
  // lies and the size is the payload's. Otherwise it decodes from its start
  // and its size is known once decoded, at most TRUSTED_BLOCK_SIZE.
  bool stored_as_is;
};

// In the order of the enum, so a codec's row is at its value.
inline constexpr CodecRow CODEC_TABLE[] = {
    {Codec::store, 0, 1, true},
    {Codec::zstd, 1, 2, false},
};
static_assert([] {
  for (size_t position = 0; position < std::size(CODEC_TABLE); ++position) {
    if (size_t(CODEC_TABLE[position].codec) != position) return false;
  }
  return true;
}(), "a codec's row stands at its value");

// Asked for every block and chunk a reader plans, so it is a plain lookup.
constexpr const CodecRow& codec_row(Codec codec) { return CODEC_TABLE[size_t(codec)]; }

// The codec a block entry's byte names. A byte no row validates reads as
// "store", as it always has: the payload's bytes are then taken as they lie.
Codec codec_of_byte(uint8_t byte);

// 0 for no request.
uint8_t requested_codec_byte(std::optional<Codec> codec);

constexpr bool stored_as_is(Codec codec) { return codec_row(codec).stored_as_is; }

// The most bytes a payload of `payload_length` bytes may decode to.
constexpr uint64_t largest_decoded_size(Codec codec, uint64_t payload_length) {
  return stored_as_is(codec) ? payload_length : TRUSTED_BLOCK_SIZE;
}

}  // namespace plom
