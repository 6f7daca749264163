// The codecs a block's payload may be written in, as one table: the byte
// that names each in the manifest, what a reader may assume of it, and how
// its payload is decoded. The readers ask the table, never compare codec
// values, and decode through its rows, so a new codec is one row here and
// its decoding beside the others in codec.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "format/archive_bytes.h"
#include "format/error.h"
#include "format/zstd_stream.h"
#include "platform/buffer.h"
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

// A block's payload as its decoding sees it: where it lies, and the decoded
// size its entry records, which the payload may belie.
struct BlockPayload {
  const ArchiveBytes& bytes;
  ByteRange range;
  uint64_t recorded_size;
};

// Where a decoding keeps bytes [from, from + to.size()) of a block.
using DecodedSlice = ZstdStreamDecoder::Slice;

// The decoding contexts that codecs keep from one block to the next, each
// lent to one decode at a time. May be used from several threads at once.
class DecoderContexts {
 public:
  DecoderContexts();
  ~DecoderContexts();
  DecoderContexts(const DecoderContexts&) = delete;
  DecoderContexts& operator=(const DecoderContexts&) = delete;

  // A zstd decoder whose window is bounded to TRUSTED_WINDOW_LOG: an idle
  // one or a new one, kept for the next decode once the lease ends.
  class ZstdLease {
   public:
    explicit ZstdLease(DecoderContexts& contexts);
    ~ZstdLease();
    ZstdLease(const ZstdLease&) = delete;
    ZstdLease& operator=(const ZstdLease&) = delete;
    ZstdStreamDecoder& operator*() { return *decoder_; }

   private:
    DecoderContexts& contexts_;
    std::unique_ptr<ZstdStreamDecoder> decoder_;
  };

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ZstdStreamDecoder>> idle_zstd_;
};

// A payload made of independent frames that each record their decoded size
// (the shared blocks of pack(random_access)): where each frame lies in the
// payload and in the decoded block, so that a reader of a few bytes decodes
// only the frames that hold them. Nothing on a frame is trusted beyond what
// decoding it proves: it must decode to exactly the size its header records.
struct PayloadFrame {
  uint32_t payload_offset;
  uint32_t payload_length;
  uint32_t decoded_offset;
  uint32_t decoded_length;
};
struct FrameIndex {
  std::vector<PayloadFrame> frames;
  uint64_t decoded_size = 0;
};

// A payload of more frames than this, or one longer than TRUSTED_BLOCK_SIZE
// or decoding to more, is not indexed (it is decoded whole, as any other):
// an index costs at most 16 KiB, and walking the headers a bounded time.
// pack writes at most LARGE_BLOCK_SIZE / RANDOM_ACCESS_FRAME_SIZE, 256.
inline constexpr size_t MAX_INDEXED_FRAMES = 1024;

// The frames of the payload, where it is made of frames that record their
// sizes; nothing where it is not, or cannot be read (its decoding then
// meets the error).
using IndexFrames = std::optional<FrameIndex> (*)(const ArchiveBytes& bytes, ByteRange payload);
std::optional<FrameIndex> index_zstd_frames(const ArchiveBytes& bytes, ByteRange payload);

// How a codec's payload becomes a block's bytes. Both decodings fail with
// bare causes: the error of ArchiveBytes::read (of kind unreadable) when
// the payload cannot be read, otherwise the decoder's own ("block decodes
// to more than {TRUSTED_BLOCK_SIZE} bytes", "incomplete frame", zstd's
// error name). With `input_crc`, the whole payload is read and the CRC-32
// of the bytes decoded is left there. Both return the block's decoded size.
using DecodeWhole = Result<uint64_t> (*)(DecoderContexts& contexts, const BlockPayload& payload,
                                         uint64_t keep, ByteBuffer& out, uint32_t* input_crc);
using DecodeSlices = Result<uint64_t> (*)(DecoderContexts& contexts, const BlockPayload& payload,
                                          std::span<const DecodedSlice> slices, uint32_t* input_crc);

struct CodecRow {
  Codec codec;
  uint8_t byte;            // in a block entry and in the manifest's defaults
  uint8_t requested_byte;  // in a file entry, for the packer's request
  // The payload is the decoded bytes themselves: any range is read where it
  // lies and the size is the payload's. Otherwise it decodes from its start
  // and its size is known once decoded, at most TRUSTED_BLOCK_SIZE.
  bool stored_as_is;
  // The block's first bytes replace the contents of `out`: `keep` of them,
  // as far as the block has them, or more where `out` has the room.
  DecodeWhole decode;
  // Each slice gets the bytes it names, as far as the block has them (the
  // rest of a slice holds no defined bytes); slices may overlap.
  DecodeSlices decode_slices;
  // Null where a payload is never made of frames.
  IndexFrames index_frames;
};

Result<uint64_t> decode_stored(DecoderContexts& contexts, const BlockPayload& payload, uint64_t keep,
                               ByteBuffer& out, uint32_t* input_crc);
Result<uint64_t> decode_stored_slices(DecoderContexts& contexts, const BlockPayload& payload,
                                      std::span<const DecodedSlice> slices, uint32_t* input_crc);
Result<uint64_t> decode_zstd(DecoderContexts& contexts, const BlockPayload& payload, uint64_t keep,
                             ByteBuffer& out, uint32_t* input_crc);
Result<uint64_t> decode_zstd_slices(DecoderContexts& contexts, const BlockPayload& payload,
                                    std::span<const DecodedSlice> slices, uint32_t* input_crc);

// In the order of the enum, so a codec's row is at its value.
inline constexpr CodecRow CODEC_TABLE[] = {
    {Codec::store, 0, 1, true, decode_stored, decode_stored_slices, nullptr},
    {Codec::zstd, 1, 2, false, decode_zstd, decode_zstd_slices, index_zstd_frames},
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
