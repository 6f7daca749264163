#include "format/codec.h"

#include <algorithm>
#include <cstring>

#include "format/digest.h"

namespace plom {
namespace {

// A "store" payload is read this much at a time when its CRC-32 is taken.
constexpr uint64_t CHECKED_PIECE_SIZE = 256 * KiB;

// Runs `decode` on a lent decoder. What zstd calls a damaged frame can
// depend on what its context decoded before (the buffers it kept), so a
// frame that fails is decoded again on a fresh context: every reader meets
// one error for one block, whatever it read earlier.
template <typename Decode>
Result<uint64_t> decode_zstd_alike(DecoderContexts& contexts, Decode&& decode) {
  Result<uint64_t> decoded = [&] {
    DecoderContexts::ZstdLease decoder(contexts);
    return decode(*decoder);
  }();
  if (decoded || decoded.error().kind() == ErrorKind::unreadable) return decoded;
  ZstdStreamDecoder fresh(TRUSTED_WINDOW_LOG);
  return decode(fresh);
}

}  // namespace

DecoderContexts::DecoderContexts() = default;
DecoderContexts::~DecoderContexts() = default;

DecoderContexts::ZstdLease::ZstdLease(DecoderContexts& contexts) : contexts_(contexts) {
  {
    std::lock_guard lock(contexts_.mutex_);
    if (!contexts_.idle_zstd_.empty()) {
      decoder_ = std::move(contexts_.idle_zstd_.back());
      contexts_.idle_zstd_.pop_back();
    }
  }
  if (!decoder_) decoder_ = std::make_unique<ZstdStreamDecoder>(TRUSTED_WINDOW_LOG);
}

DecoderContexts::ZstdLease::~ZstdLease() {
  std::lock_guard lock(contexts_.mutex_);
  contexts_.idle_zstd_.push_back(std::move(decoder_));
}

Codec codec_of_byte(uint8_t byte) {
  for (const CodecRow& row : CODEC_TABLE) {
    if (row.byte == byte) return row.codec;
  }
  return Codec::store;
}

uint8_t requested_codec_byte(std::optional<Codec> codec) {
  return codec ? codec_row(*codec).requested_byte : 0;
}

Result<uint64_t> decode_stored(DecoderContexts& contexts, const BlockPayload& payload, uint64_t keep,
                               ByteBuffer& out, uint32_t* input_crc) {
  out.clear();
  out.resize(size_t(std::min(keep, payload.range.length)));
  const DecodedSlice kept{0, {out.data(), out.size()}};
  return decode_stored_slices(contexts, payload, {&kept, 1}, input_crc);
}

// Unchecked, only the bytes the slices name are read. Checked, the whole
// payload is read piece by piece, each piece straight into a slice that
// takes all of it (else into a scratch buffer), its CRC taken there and the
// other slices copied from there.
Result<uint64_t> decode_stored_slices(DecoderContexts&, const BlockPayload& payload,
                                      std::span<const DecodedSlice> slices, uint32_t* input_crc) {
  const ByteRange range = payload.range;
  if (input_crc == nullptr) {
    for (const DecodedSlice& slice : slices) {
      if (slice.to.data() == nullptr || slice.from >= range.length) continue;
      const size_t count = size_t(std::min<uint64_t>(slice.to.size(), range.length - slice.from));
      PLOM_FORWARD_IF_ERROR(payload.bytes.read(range.offset + slice.from, slice.to.first(count)));
    }
    return range.length;
  }
  ByteBuffer scratch;
  uint32_t crc = 0;
  for (uint64_t at = 0; at < range.length;) {
    const uint64_t end = std::min(range.length, at + CHECKED_PIECE_SIZE);
    const size_t length = size_t(end - at);
    uint8_t* piece = nullptr;
    for (const DecodedSlice& slice : slices) {
      if (slice.to.data() != nullptr && slice.from <= at && end - slice.from <= slice.to.size()) {
        piece = slice.to.data() + (at - slice.from);
        break;
      }
    }
    if (piece == nullptr) {
      scratch.resize(length);
      piece = scratch.data();
    }
    PLOM_FORWARD_IF_ERROR(payload.bytes.read(range.offset + at, {piece, length}));
    crc = crc32(crc, {piece, length});
    for (const DecodedSlice& slice : slices) {
      const uint64_t from = std::max(at, slice.from);
      const uint64_t to = std::min<uint64_t>(end, slice.from + slice.to.size());
      if (slice.to.data() == nullptr || from >= to) continue;
      uint8_t* destination = slice.to.data() + (from - slice.from);
      if (destination != piece + (from - at)) std::memmove(destination, piece + (from - at), size_t(to - from));
    }
    at = end;
  }
  *input_crc = crc;
  return range.length;
}

Result<uint64_t> decode_zstd(DecoderContexts& contexts, const BlockPayload& payload, uint64_t keep,
                             ByteBuffer& out, uint32_t* input_crc) {
  return decode_zstd_alike(contexts, [&](ZstdStreamDecoder& decoder) {
    return decoder.decode(payload.bytes, payload.range, TRUSTED_BLOCK_SIZE, keep, payload.recorded_size,
                          "block", out, input_crc);
  });
}

Result<uint64_t> decode_zstd_slices(DecoderContexts& contexts, const BlockPayload& payload,
                                    std::span<const DecodedSlice> slices, uint32_t* input_crc) {
  return decode_zstd_alike(contexts, [&](ZstdStreamDecoder& decoder) {
    return decoder.decode_slices(payload.bytes, payload.range, TRUSTED_BLOCK_SIZE, slices, "block",
                                 payload.recorded_size, input_crc);
  });
}

std::optional<FrameIndex> index_zstd_frames(const ArchiveBytes& bytes, ByteRange payload) {
  // The first frame's header tells a block of one frame (all that pack
  // writes by default, whose frames record no size) at the cost of a few
  // bytes; only a payload that may be indexed is read whole.
  if (payload.length == 0 || payload.length > TRUSTED_BLOCK_SIZE) return std::nullopt;
  uint8_t head[ZSTD_LONGEST_FRAME_HEADER];
  const size_t head_length = size_t(std::min<uint64_t>(payload.length, sizeof head));
  if (!bytes.read(payload.offset, {head, head_length})) return std::nullopt;
  if (!starts_sized_zstd_frame({head, head_length})) return std::nullopt;
  ByteBuffer copy;
  copy.resize(size_t(payload.length));
  if (!bytes.read(payload.offset, {copy.data(), copy.size()})) return std::nullopt;
  auto walked = walk_zstd_frames(copy.span(), MAX_INDEXED_FRAMES, TRUSTED_BLOCK_SIZE);
  if (!walked) return std::nullopt;
  FrameIndex index;
  index.frames.reserve(walked->size());
  uint64_t payload_offset = 0;
  for (const ZstdFrameSizes& frame : *walked) {
    index.frames.push_back({uint32_t(payload_offset), uint32_t(frame.length), uint32_t(index.decoded_size),
                            uint32_t(frame.decoded)});
    payload_offset += frame.length;
    index.decoded_size += frame.decoded;
  }
  return index;
}

}  // namespace plom
