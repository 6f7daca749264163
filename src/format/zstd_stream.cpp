#include "format/zstd_stream.h"

#include <zstd.h>

#include <algorithm>
#include <new>

#include "platform/memory_map.h"

namespace plom {
namespace {

// Input is copied out of the mapping this much at a time, into one small
// buffer that stays in the processor's cache.
constexpr size_t INPUT_PIECE_SIZE = 256 * 1024;
constexpr uint64_t MIN_GROWTH = 64 * 1024;

}  // namespace

ZstdStreamDecoder::ZstdStreamDecoder()
    : context_(ZSTD_createDCtx()), piece_(new uint8_t[INPUT_PIECE_SIZE]) {
  if (context_ == nullptr) throw std::bad_alloc();
}

ZstdStreamDecoder::~ZstdStreamDecoder() { ZSTD_freeDCtx(context_); }

Expected<void, ZstdDecodeFailure> ZstdStreamDecoder::decode(std::span<const uint8_t> input,
                                                            uint64_t limit,
                                                            uint64_t first_capacity,
                                                            std::string_view subject,
                                                            ByteBuffer& out) {
  // Same as a fresh context: nothing carries over from the last stream.
  ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
  // One byte of room past the limit is what shows a stream to decode larger.
  const uint64_t ceiling = limit + 1;
  out.clear();
  out.reserve(size_t(std::min(std::max<uint64_t>(first_capacity, 1), ceiling)));

  // zstd answers 0 once every frame so far is complete and flushed.
  size_t frame_remaining = 0;
  bool started = false;
  auto step = [&](ZSTD_inBuffer& in) -> Expected<void, ZstdDecodeFailure> {
    if (out.size() == out.capacity()) {
      const uint64_t grown = std::max(uint64_t(out.capacity()) * 2, out.capacity() + MIN_GROWTH);
      out.reserve(size_t(std::min(grown, ceiling)));
    }
    ZSTD_outBuffer output{out.data() + out.size(), out.capacity() - out.size(), 0};
    frame_remaining = ZSTD_decompressStream(context_, &output, &in);
    if (ZSTD_isError(frame_remaining)) {
      return fail(ZstdDecodeFailure{false, ZSTD_getErrorName(frame_remaining)});
    }
    out.resize(out.size() + output.pos);
    if (out.size() > limit) {
      return fail(ZstdDecodeFailure{
          false, std::string(subject) + " decodes to more than " + std::to_string(limit) + " bytes"});
    }
    started = true;
    return {};
  };

  for (size_t consumed = 0; consumed < input.size();) {
    const size_t piece = std::min(INPUT_PIECE_SIZE, input.size() - consumed);
    if (!platform::copy_from_map(piece_.get(), input.data() + consumed, piece)) {
      return fail(ZstdDecodeFailure{true, {}});
    }
    consumed += piece;
    ZSTD_inBuffer in{piece_.get(), piece, 0};
    while (in.pos < in.size) {
      if (auto stepped = step(in); !stepped) return stepped;
    }
  }
  // The input is used up. While the output was full the decoder may still
  // hold bytes; once it had room and still wants input, the frame was cut.
  ZSTD_inBuffer no_input{nullptr, 0, 0};
  while (started && frame_remaining != 0 && out.size() == out.capacity()) {
    if (auto stepped = step(no_input); !stepped) return stepped;
  }
  if (!started || frame_remaining != 0) return fail(ZstdDecodeFailure{false, "incomplete frame"});
  return {};
}

}  // namespace plom
