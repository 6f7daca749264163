// Streaming zstd decoding of bytes that lie in an archive's mapping, shared by
// the manifest and the blocks. Consecutive frames are joined. The input is
// copied out of the mapping piece by piece through the guarded copy, and the
// output grows only as decoded bytes arrive, never past a limit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/buffer.h"
#include "platform/expected.h"

struct ZSTD_DCtx_s;

namespace plom {

// Shown when the mapped bytes vanish because the file shrank underneath.
inline constexpr char CHANGED_ON_DISK[] = "archive changed on disk while it was read";

struct ZstdDecodeFailure {
  bool changed_on_disk = false;
  // The decoder's error name, "incomplete frame", or "{subject} decodes to
  // more than {limit} bytes"; empty when the input changed on disk.
  std::string cause;
};

class ZstdStreamDecoder {
 public:
  ZstdStreamDecoder();
  ~ZstdStreamDecoder();
  ZstdStreamDecoder(const ZstdStreamDecoder&) = delete;
  ZstdStreamDecoder& operator=(const ZstdStreamDecoder&) = delete;

  // Replaces `out` with the decoded `input`, reusing its capacity. At most
  // `limit` bytes may come out; `first_capacity` is how much room to make
  // before the first byte arrives (capped at the limit). `subject` names what
  // is decoded in the over-limit cause ("manifest", "block").
  Expected<void, ZstdDecodeFailure> decode(std::span<const uint8_t> input, uint64_t limit,
                                           uint64_t first_capacity, std::string_view subject,
                                           ByteBuffer& out);

 private:
  ZSTD_DCtx_s* context_;
  std::unique_ptr<uint8_t[]> piece_;
};

}  // namespace plom
