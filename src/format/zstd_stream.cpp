#include "format/zstd_stream.h"

// For ZSTD_d_stableOutBuffer, a decoding parameter of the experimental API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "format/digest.h"
#include "platform/units.h"

namespace plom {
namespace {

// Input is copied out of the archive this much at a time, into one small
// buffer that stays in the processor's cache.
constexpr size_t INPUT_PIECE_SIZE = 256 * KiB;
// Output nobody keeps goes through this; one zstd block fits.
constexpr size_t SCRATCH_SIZE = 128 * KiB;
constexpr uint64_t MIN_GROWTH = 64 * KiB;

}  // namespace

ZstdStreamEncoder::ZstdStreamEncoder(int level, ContentSize content_size)
    : context_(ZSTD_createCCtx()), content_size_(content_size) {
  if (context_ == nullptr) throw std::bad_alloc();
  size_t set = ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  PLOM_INVARIANT(!ZSTD_isError(set), "zstd rejected the compression level");
  if (content_size_ == ContentSize::pledged) {
    // A pledged size is recorded in the frame unless told otherwise.
    set = ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 0);
    PLOM_INVARIANT(!ZSTD_isError(set), "zstd rejected leaving out the content size");
  }
}

ZstdStreamEncoder::~ZstdStreamEncoder() { ZSTD_freeCCtx(context_); }

Result<bool> ZstdStreamEncoder::compress(std::span<const uint8_t> input, bool give_up_when_not_smaller,
                                         ByteBuffer& frame) {
  // Resetting the session keeps the parameters and nothing else, so each
  // frame is made exactly as a fresh context would make it.
  ZSTD_CCtx_reset(context_, ZSTD_reset_session_only);
  if (content_size_ == ContentSize::pledged) ZSTD_CCtx_setPledgedSrcSize(context_, input.size());
  // With room for the worst case the frame is written straight into
  // `frame`. Ending the frame on the first call records the input's size in
  // its header; otherwise the input goes in as ZSTD_e_continue first.
  frame.clear();
  frame.reserve(ZSTD_compressBound(input.size()));
  ZSTD_outBuffer output{frame.data(), frame.capacity(), 0};
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    const bool ending = content_size_ == ContentSize::recorded || in.pos == in.size;
    const size_t pending = ZSTD_compressStream2(context_, &output, &in, ending ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(pending)) return fail(ArchiveError(ZSTD_getErrorName(pending)));
    if (ending && pending == 0) break;
    PLOM_INVARIANT(output.pos < output.size, "zstd frame outgrew its bound");
  }
  if (give_up_when_not_smaller && output.pos >= input.size()) return false;
  frame.resize(output.pos);
  return true;
}

std::optional<std::vector<ZstdFrameSizes>> walk_zstd_frames(std::span<const uint8_t> bytes, size_t max_frames,
                                                            uint64_t max_decoded) {
  std::vector<ZstdFrameSizes> frames;
  uint64_t decoded = 0;
  for (size_t at = 0; at < bytes.size();) {
    if (frames.size() == max_frames) return std::nullopt;
    const std::span<const uint8_t> rest = bytes.subspan(at);
    // A skippable frame reports a size of 0, which is refused below.
    const unsigned long long size = ZSTD_getFrameContentSize(rest.data(), rest.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size == 0) return std::nullopt;
    if (size > max_decoded - decoded) return std::nullopt;
    const size_t length = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(length)) return std::nullopt;
    frames.push_back({length, size});
    decoded += size;
    at += length;
  }
  return frames;
}

bool starts_sized_zstd_frame(std::span<const uint8_t> head) {
  const unsigned long long size = ZSTD_getFrameContentSize(head.data(), head.size());
  return size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size != 0;
}

// Where the decoder's next bytes go, given how many came out before them.
class ZstdStreamDecoder::Output {
 public:
  virtual ~Output() = default;
  virtual std::span<uint8_t> room(uint64_t position, std::span<uint8_t> scratch) = 0;
  virtual void produced(uint64_t position, size_t count) = 0;
};

// Keeps the first `keep` bytes in a buffer that grows as they arrive.
class ZstdStreamDecoder::GrowingOutput final : public Output {
 public:
  GrowingOutput(ByteBuffer& out, uint64_t keep, uint64_t first_capacity) : out_(out), keep_(keep) {
    out_.clear();
    out_.reserve(size_t(std::min({std::max<uint64_t>(first_capacity, 1), keep_,
                                  uint64_t(std::numeric_limits<size_t>::max())})));
  }
  std::span<uint8_t> room(uint64_t position, std::span<uint8_t> scratch) override {
    if (position >= keep_) return scratch;
    if (out_.size() == out_.capacity()) {
      const uint64_t grown = std::max(uint64_t(out_.capacity()) * 2, out_.capacity() + MIN_GROWTH);
      out_.reserve(size_t(std::min(grown, keep_)));
    }
    return {out_.data() + out_.size(), out_.capacity() - out_.size()};
  }
  void produced(uint64_t position, size_t count) override {
    if (position < keep_) out_.resize(out_.size() + count);
  }

 private:
  ByteBuffer& out_;
  uint64_t keep_;
};

// Keeps the bytes each slice names. One slice takes the output in place;
// several take copies of what passed through the scratch buffer.
class ZstdStreamDecoder::SliceOutput final : public Output {
 public:
  explicit SliceOutput(std::span<const Slice> slices) : slices_(slices) {}
  std::span<uint8_t> room(uint64_t position, std::span<uint8_t> scratch) override {
    scratch_ = scratch;
    in_place_ = false;
    if (slices_.size() != 1) return scratch;
    const Slice& slice = slices_.front();
    if (position < slice.from) {
      // Up to the slice's start only, so that its bytes then land in place.
      return scratch.first(size_t(std::min<uint64_t>(slice.from - position, scratch.size())));
    }
    if (position - slice.from >= slice.to.size()) return scratch;
    in_place_ = true;
    return slice.to.subspan(size_t(position - slice.from));
  }
  void produced(uint64_t position, size_t count) override {
    if (in_place_ || slices_.empty()) return;
    const uint64_t end = position + count;
    for (const Slice& slice : slices_) {
      const uint64_t from = std::max(position, slice.from);
      const uint64_t to = std::min(end, slice.from + slice.to.size());
      if (from >= to || slice.to.data() == nullptr) continue;
      std::memcpy(slice.to.data() + (from - slice.from), scratch_.data() + (from - position),
                  size_t(to - from));
    }
  }

 private:
  std::span<const Slice> slices_;
  std::span<uint8_t> scratch_;
  bool in_place_ = false;
};

ZstdStreamDecoder::ZstdStreamDecoder(int max_window_log)
    : context_(ZSTD_createDCtx()),
      piece_(new uint8_t[INPUT_PIECE_SIZE]),
      scratch_(new uint8_t[SCRATCH_SIZE]) {
  if (context_ == nullptr) throw std::bad_alloc();
  if (max_window_log != 0) ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, max_window_log);
}

ZstdStreamDecoder::~ZstdStreamDecoder() { ZSTD_freeDCtx(context_); }

Result<uint64_t> ZstdStreamDecoder::decode(const ArchiveBytes& bytes, ByteRange input,
                                           uint64_t limit, uint64_t keep,
                                           uint64_t first_capacity, std::string_view subject,
                                           ByteBuffer& out, uint32_t* input_crc) {
  // A stream kept whole whose size is known (a block's recorded size) is
  // decoded with `out` as zstd's window, so its bytes are written once. Any
  // other outcome is decoded again the ordinary way, for the bytes and the
  // error that way gives.
  if (first_capacity != 0 && first_capacity == keep && keep <= limit) {
    out.clear();
    out.resize(size_t(keep));
    if (decode_in_window(bytes, input, {out.data(), out.size()}, input_crc)) return keep;
  }
  GrowingOutput output(out, std::min(keep, limit), first_capacity);
  return run(bytes, input, limit, subject, output, input_crc);
}

Result<uint64_t> ZstdStreamDecoder::decode_slices(const ArchiveBytes& bytes, ByteRange input,
                                                  uint64_t limit, std::span<const Slice> slices,
                                                  std::string_view subject, uint64_t expected_size,
                                                  uint32_t* input_crc) {
  // Any other outcome, an error included, is decoded again the ordinary
  // way, which finds the same bytes and the error to report.
  if (slices.size() == 1 && slices.front().from == 0 && expected_size != 0 &&
      slices.front().to.size() == expected_size && expected_size <= limit &&
      decode_in_window(bytes, input, slices.front().to, input_crc)) {
    return expected_size;
  }
  SliceOutput output(slices);
  return run(bytes, input, limit, subject, output, input_crc);
}

Status ZstdStreamDecoder::read_piece(const ArchiveBytes& bytes, uint64_t offset, size_t length,
                                    uint32_t* input_crc) {
  PLOM_FORWARD_IF_ERROR(bytes.read(offset, {piece_.get(), length}));
  // Over the copy that is decoded: what the archive holds may change meanwhile.
  if (input_crc != nullptr) *input_crc = crc32(*input_crc, {piece_.get(), length});
  return {};
}

bool ZstdStreamDecoder::decode_in_window(const ArchiveBytes& bytes, ByteRange input,
                                         std::span<uint8_t> to, uint32_t* input_crc) {
  if (input_crc != nullptr) *input_crc = 0;
  ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_stableOutBuffer, 1))) return false;
  // The parameter outlives the session: every other decode wants it off.
  struct Restore {
    ZSTD_DCtx* context;
    ~Restore() {
      ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
      ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 0);
    }
  } restore{context_};
  ZSTD_outBuffer out{to.data(), to.size(), 0};
  size_t frame_remaining = 1;
  for (uint64_t consumed = 0; consumed < input.length;) {
    const size_t piece = size_t(std::min<uint64_t>(INPUT_PIECE_SIZE, input.length - consumed));
    if (!read_piece(bytes, input.offset + consumed, piece, input_crc)) return false;
    consumed += piece;
    ZSTD_inBuffer in{piece_.get(), piece, 0};
    while (in.pos < in.size) {
      const size_t in_before = in.pos;
      const size_t out_before = out.pos;
      frame_remaining = ZSTD_decompressStream(context_, &out, &in);
      if (ZSTD_isError(frame_remaining)) return false;
      // A full window with input left over: more comes out than fits.
      if (in.pos == in_before && out.pos == out_before) return false;
    }
  }
  return frame_remaining == 0 && out.pos == out.size;
}

Result<uint64_t> ZstdStreamDecoder::run(const ArchiveBytes& bytes, ByteRange input,
                                        uint64_t limit, std::string_view subject,
                                        Output& output, uint32_t* input_crc) {
  // Same as a fresh context: nothing carries over from the last stream.
  ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
  if (input_crc != nullptr) *input_crc = 0;
  const std::span<uint8_t> scratch(scratch_.get(), SCRATCH_SIZE);
  uint64_t total = 0;
  // zstd answers 0 once every frame so far is complete and flushed.
  size_t frame_remaining = 0;
  bool started = false;
  // The last call filled all the room it had: the decoder may hold more.
  bool filled = false;
  auto step = [&](ZSTD_inBuffer& in) -> Status {
    const std::span<uint8_t> room = output.room(total, scratch);
    ZSTD_outBuffer out{room.data(), room.size(), 0};
    frame_remaining = ZSTD_decompressStream(context_, &out, &in);
    if (ZSTD_isError(frame_remaining)) {
      return fail(ArchiveError(ZSTD_getErrorName(frame_remaining)));
    }
    output.produced(total, out.pos);
    total += out.pos;
    filled = out.pos == out.size;
    // The scratch buffer always has room, so a stream larger than the limit
    // shows itself within one buffer of it.
    if (total > limit) {
      return fail(ArchiveError(std::string(subject) + " decodes to more than " +
                               std::to_string(limit) + " bytes"));
    }
    started = true;
    return {};
  };

  for (uint64_t consumed = 0; consumed < input.length;) {
    const size_t piece = size_t(std::min<uint64_t>(INPUT_PIECE_SIZE, input.length - consumed));
    PLOM_FORWARD_IF_ERROR(read_piece(bytes, input.offset + consumed, piece, input_crc));
    consumed += piece;
    ZSTD_inBuffer in{piece_.get(), piece, 0};
    while (in.pos < in.size) {
      PLOM_FORWARD_IF_ERROR(step(in));
    }
  }
  // The input is used up. While the output was full the decoder may still
  // hold bytes; once it had room and still wants input, the frame was cut.
  ZSTD_inBuffer no_input{nullptr, 0, 0};
  while (started && frame_remaining != 0 && filled) {
    PLOM_FORWARD_IF_ERROR(step(no_input));
  }
  if (!started || frame_remaining != 0) return fail(ArchiveError("incomplete frame"));
  return total;
}

}  // namespace plom
