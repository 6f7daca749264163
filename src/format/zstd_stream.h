// Streaming zstd, shared by the manifest and the blocks: one encoder, and
// the decoding of bytes that lie in an archive. Consecutive frames are joined. The input is read
// from the archive piece by piece. Only the part of the output the caller
// keeps takes memory: the rest passes through a small scratch buffer, counted
// but not stored, so a reader that needs a few bytes of a large block holds
// only those.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/archive_bytes.h"
#include "format/error.h"
#include "platform/buffer.h"
#include "platform/expected.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace plom {

// Compresses one buffer at a time into one frame at a fixed level. Holds one
// context and resets it between frames, which gives the frames a fresh one
// would, without allocating and clearing its tables for each.
class ZstdStreamEncoder {
 public:
  enum class ContentSize {
    recorded,  // in the frame header
    omitted,   // not in the frame; whoever decodes knows it from elsewhere
    // Omitted too, but told to zstd up front, so that it sizes its tables
    // for the input: at high levels they would otherwise take far more.
    pledged,
  };

  ZstdStreamEncoder(int level, ContentSize content_size);
  ~ZstdStreamEncoder();
  ZstdStreamEncoder(const ZstdStreamEncoder&) = delete;
  ZstdStreamEncoder& operator=(const ZstdStreamEncoder&) = delete;

  // Replaces the contents of `frame` with the frame of `input` and returns
  // true; with `give_up_when_not_smaller`, returns false instead when the
  // frame is not strictly smaller than the input, `frame` then holding
  // nothing defined. A compressor failure is the bare zstd error name.
  Result<bool> compress(std::span<const uint8_t> input, bool give_up_when_not_smaller, ByteBuffer& frame);

 private:
  ZSTD_CCtx_s* context_;
  ContentSize content_size_;
};

// A zstd frame as its headers tell it: its length, and the size it decodes to.
struct ZstdFrameSizes {
  uint64_t length;
  uint64_t decoded;
};

// The frames `bytes` is made of, one after the other, found by walking their
// headers without decoding them: only where every frame is a zstd frame
// whose header records a decoded size other than 0, the last one ends where
// `bytes` do, there are at most `max_frames` of them and they decode to at
// most `max_decoded` bytes together; nothing otherwise (a truncated or
// garbled header, a frame without its size, a skippable frame, too many).
std::optional<std::vector<ZstdFrameSizes>> walk_zstd_frames(std::span<const uint8_t> bytes, size_t max_frames,
                                                            uint64_t max_decoded);

// The most bytes a frame header takes, and whether `head`, the first bytes
// of a stream, begin a frame whose header records its decoded size: the
// cheap test that tells a stream walk_zstd_frames may index.
inline constexpr size_t ZSTD_LONGEST_FRAME_HEADER = 18;
bool starts_sized_zstd_frame(std::span<const uint8_t> head);

class ZstdStreamDecoder {
 public:
  // Where a decoder keeps bytes [from, from + to.size()) of its output.
  struct Slice {
    uint64_t from = 0;
    std::span<uint8_t> to;
  };

  // `max_window_log` (0: zstd's own limit) refuses frames that ask for a
  // larger window, so that decoding memory stays bounded.
  explicit ZstdStreamDecoder(int max_window_log = 0);
  ~ZstdStreamDecoder();
  ZstdStreamDecoder(const ZstdStreamDecoder&) = delete;
  ZstdStreamDecoder& operator=(const ZstdStreamDecoder&) = delete;

  // Decodes all of `input`, of which at most `limit` bytes may come out, and
  // returns how many did. The first `keep` of them replace the contents of
  // `out` (its capacity is reused), which grows only as bytes arrive;
  // `first_capacity` is how much room to make before the first one. `subject`
  // names what is decoded in the over-limit cause ("manifest", "block").
  // Errors are bare causes: the decoder's error name, "incomplete frame",
  // "{subject} decodes to more than {limit} bytes", or
  // the error of ArchiveBytes::read when the input cannot be read. When
  // `first_capacity` equals `keep`, the stream is expected to come to that
  // size and is first decoded straight into `out`. With `input_crc`, the
  // CRC-32 of the input bytes the result was decoded from is left there.
  Result<uint64_t> decode(const ArchiveBytes& bytes, ByteRange input, uint64_t limit,
                          uint64_t keep, uint64_t first_capacity, std::string_view subject,
                          ByteBuffer& out, uint32_t* input_crc = nullptr);

  // The same, keeping the output's bytes that each slice names in that
  // slice, and nothing else. Slices may overlap. A single slice is written
  // in place, without a copy; one that starts at 0 and is `expected_size`
  // long (what the stream should come to) is also zstd's window, so the
  // output passes through no buffer of the decoder's. Where fewer bytes come
  // out, the rest of a slice holds no defined bytes.
  Result<uint64_t> decode_slices(const ArchiveBytes& bytes, ByteRange input, uint64_t limit,
                                 std::span<const Slice> slices, std::string_view subject,
                                 uint64_t expected_size = 0, uint32_t* input_crc = nullptr);

 private:
  class Output;
  class GrowingOutput;
  class SliceOutput;
  Result<uint64_t> run(const ArchiveBytes& bytes, ByteRange input, uint64_t limit,
                       std::string_view subject, Output& output, uint32_t* input_crc);
  // Decodes `input` with `to` as the window; true only if it comes to
  // exactly to.size() bytes, every frame complete.
  bool decode_in_window(const ArchiveBytes& bytes, ByteRange input, std::span<uint8_t> to,
                        uint32_t* input_crc);
  // Copies the next piece of input into piece_, adding it to `input_crc`.
  Status read_piece(const ArchiveBytes& bytes, uint64_t offset, size_t length, uint32_t* input_crc);

  ZSTD_DCtx_s* context_;
  std::unique_ptr<uint8_t[]> piece_;
  std::unique_ptr<uint8_t[]> scratch_;
};

}  // namespace plom
