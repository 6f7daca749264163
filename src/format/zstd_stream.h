// Streaming zstd decoding of bytes that lie in an archive's mapping, shared by
// the manifest and the blocks. Consecutive frames are joined. The input is
// copied out of the mapping piece by piece through the guarded copy. Only the
// part of the output the caller keeps takes memory: the rest passes through a
// small scratch buffer, counted but not stored, so a reader that needs a few
// bytes of a large block holds only those.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/buffer.h"
#include "format/error.h"
#include "platform/expected.h"

struct ZSTD_DCtx_s;

namespace plom {

class ZstdStreamDecoder {
 public:
  ZstdStreamDecoder();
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
  // ArchiveError::changed_on_disk() when the input vanished.
  Result<uint64_t> decode(std::span<const uint8_t> input, uint64_t limit,
                                               uint64_t keep, uint64_t first_capacity,
                                               std::string_view subject, ByteBuffer& out);

  // The same, keeping bytes [from, from + destination.size()) of the output
  // in `destination` and nothing else. When fewer come out, the rest of
  // `destination` is left as it was.
  Result<uint64_t> decode_into(std::span<const uint8_t> input,
                                                    uint64_t limit, uint64_t from,
                                                    std::span<uint8_t> destination,
                                                    std::string_view subject);

 private:
  class Output;
  class GrowingOutput;
  class WindowOutput;
  Result<uint64_t> run(std::span<const uint8_t> input, uint64_t limit,
                                            std::string_view subject, Output& output);

  ZSTD_DCtx_s* context_;
  std::unique_ptr<uint8_t[]> piece_;
  std::unique_ptr<uint8_t[]> scratch_;
};

}  // namespace plom
