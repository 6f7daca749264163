#include "read/block_cache.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "format/coding.h"
#include "platform/invariant.h"
#include "platform/memory_map.h"
#include "read/saturating_add.h"

namespace plom {
namespace {

// zstd payloads are copied out of the mapping piece by piece into one small
// scratch buffer that stays in the processor's cache.
constexpr size_t PAYLOAD_PIECE_SIZE = 256 * 1024;
// A zstd block's output is reserved from its recorded size only up to this;
// beyond it the output grows as data arrives.
constexpr uint64_t FIRST_RESERVATION_LIMIT = 4 * 1024 * 1024;
constexpr size_t MIN_GROWTH = 128 * 1024;
// Evicted buffers kept for the next decodes.
constexpr size_t MAX_SPARE_BUFFERS = 2;

constexpr uint64_t NO_LIMIT = std::numeric_limits<uint64_t>::max();

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

ArchiveError decompress_error(std::string cause) {
  return ArchiveError::with_cause("Failed to decompress block", std::move(cause));
}

ArchiveError changed_on_disk(uint64_t block_id) {
  return ArchiveError("Block " + std::to_string(block_id) +
                      " could not be read: archive changed on disk while it was read");
}

// A zstd block may decode to no more than its recorded size or, when a chunk
// of the file being read reaches further, that chunk's end. Anything past it
// was not written by the packer and would only cost memory.
uint64_t decode_limit(const BlockEntry& block, uint64_t needed_end) {
  return std::max(block.raw_size, needed_end);
}

ArchiveError exceeds_limit(uint64_t limit) {
  return decompress_error("block decodes to more than " + std::to_string(limit) + " bytes");
}

}  // namespace

struct BlockCache::Entry {
  size_t position;
  ByteBuffer bytes;
};

struct BlockCache::State {
  size_t capacity_bytes;
  // Most recently used first.
  std::list<Entry> recency;
  std::unordered_map<size_t, std::list<Entry>::iterator> by_position;
  size_t cached_bytes = 0;
  std::vector<ByteBuffer> spares;
  // The archive the cached blocks belong to.
  const uint8_t* archive_data = nullptr;
  size_t archive_size = 0;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> decoder;
  std::unique_ptr<uint8_t[]> payload_piece;

  void follow(const MappedArchive& archive);
  void drop_cached();
  ByteBuffer take_spare();
  void recycle(ByteBuffer buffer);
  void evict_beyond_capacity();
  Status read_block(const MappedArchive& archive, const BlockEntry& block, uint64_t needed_end,
                    ByteBuffer& out);
  Status decode_zstd(const uint8_t* payload, size_t length, uint64_t block_id, uint64_t limit,
                     ByteBuffer& out);
};

BlockCache::BlockCache(size_t capacity_bytes) : state_(std::make_unique<State>()) {
  state_->capacity_bytes = capacity_bytes;
}

BlockCache::~BlockCache() = default;

void BlockCache::clear() {
  state_->drop_cached();
  state_->spares.clear();
}

Result<std::span<const uint8_t>> BlockCache::get(const MappedArchive& archive,
                                                 size_t block_position, uint64_t needed_end) {
  State& state = *state_;
  state.follow(archive);
  const auto& blocks = archive.manifest().blocks;
  PLOM_INVARIANT(block_position < blocks.size(), "block position outside the manifest");
  const BlockEntry& block = blocks[block_position];

  if (auto found = state.by_position.find(block_position); found != state.by_position.end()) {
    state.recency.splice(state.recency.begin(), state.recency, found->second);
    const ByteBuffer& bytes = found->second->bytes;
    // A block cached for another file is held to this file's limit, so the
    // outcome never depends on what was read before.
    if (block.codec == "zstd" && bytes.size() > decode_limit(block, needed_end)) {
      return fail(exceeds_limit(decode_limit(block, needed_end)));
    }
    return bytes.span();
  }

  ByteBuffer bytes = state.take_spare();
  if (Status read = state.read_block(archive, block, needed_end, bytes); !read) {
    state.recycle(std::move(bytes));
    return fail(std::move(read).error());
  }
  state.cached_bytes += bytes.size();
  state.recency.push_front(Entry{block_position, std::move(bytes)});
  state.by_position.emplace(block_position, state.recency.begin());
  state.evict_beyond_capacity();
  return state.recency.front().bytes.span();
}

void BlockCache::State::follow(const MappedArchive& archive) {
  auto bytes = archive.bytes();
  if (bytes.data() == archive_data && bytes.size() == archive_size) return;
  // Positions mean nothing in another archive.
  drop_cached();
  archive_data = bytes.data();
  archive_size = bytes.size();
}

void BlockCache::State::drop_cached() {
  recency.clear();
  by_position.clear();
  cached_bytes = 0;
}

ByteBuffer BlockCache::State::take_spare() {
  if (spares.empty()) return ByteBuffer();
  ByteBuffer spare = std::move(spares.back());
  spares.pop_back();
  return spare;
}

void BlockCache::State::recycle(ByteBuffer buffer) {
  if (spares.size() < MAX_SPARE_BUFFERS) spares.push_back(std::move(buffer));
}

void BlockCache::State::evict_beyond_capacity() {
  // The block just asked for stays, however large.
  while (cached_bytes > capacity_bytes && recency.size() > 1) {
    Entry& oldest = recency.back();
    cached_bytes -= oldest.bytes.size();
    by_position.erase(oldest.position);
    recycle(std::move(oldest.bytes));
    recency.pop_back();
  }
}

Status BlockCache::State::read_block(const MappedArchive& archive, const BlockEntry& block,
                                     uint64_t needed_end, ByteBuffer& out) {
  const auto file = archive.bytes();
  if (saturating_add(block.offset, LENGTH_FIELD_SIZE) > file.size()) {
    return fail(ArchiveError("Block " + std::to_string(block.id) + " offset beyond file end"));
  }
  const uint8_t* prefix_start = file.data() + block.offset;
  uint8_t prefix[LENGTH_FIELD_SIZE];
  if (!platform::copy_from_map(prefix, prefix_start, LENGTH_FIELD_SIZE)) {
    return fail(changed_on_disk(block.id));
  }
  const uint32_t payload_length = load_u32_le(prefix);
  if (saturating_add(block.offset + LENGTH_FIELD_SIZE, payload_length) > file.size()) {
    return fail(
        ArchiveError("Block " + std::to_string(block.id) + " payload extends beyond file end"));
  }
  const uint8_t* payload = prefix_start + LENGTH_FIELD_SIZE;

  if (block.codec == "store") {
    out.clear();
    out.resize(payload_length);
    if (payload_length != 0 && !platform::copy_from_map(out.data(), payload, payload_length)) {
      return fail(changed_on_disk(block.id));
    }
    return {};
  }
  if (block.codec == "zstd") {
    return decode_zstd(payload, payload_length, block.id, decode_limit(block, needed_end), out);
  }
  return fail(ArchiveError("Unknown codec: " + block.codec));
}

namespace {

// Widens `out` so there is room after its first `produced` bytes, without
// letting it exceed `window_cap` bytes in all.
void make_room(ByteBuffer& out, size_t produced, uint64_t window_cap) {
  if (out.capacity() <= produced) {
    const uint64_t wanted =
        produced == 0 ? FIRST_RESERVATION_LIMIT
                      : std::max<uint64_t>(uint64_t(produced) * 2, produced + MIN_GROWTH);
    out.resize(produced);  // only the produced bytes move to the new memory
    out.reserve(size_t(std::min(wanted, window_cap)));
  }
  out.resize(size_t(std::min<uint64_t>(out.capacity(), window_cap)));
}

}  // namespace

Status BlockCache::State::decode_zstd(const uint8_t* payload, size_t length, uint64_t block_id,
                                      uint64_t limit, ByteBuffer& out) {
  if (!decoder) {
    decoder.reset(ZSTD_createDCtx());
    if (!decoder) throw std::bad_alloc();
    payload_piece = std::make_unique<uint8_t[]>(PAYLOAD_PIECE_SIZE);
  }
  // Same as a fresh context: no frame state carries over from the last block.
  ZSTD_DCtx_reset(decoder.get(), ZSTD_reset_session_only);

  // Room for one byte past the limit shows a block that decodes larger.
  const uint64_t window_cap = limit == NO_LIMIT ? NO_LIMIT : limit + 1;
  out.clear();
  make_room(out, 0, window_cap);
  ZSTD_outBuffer output{out.data(), out.size(), 0};

  // Non-zero until a frame has been decoded and flushed completely.
  size_t frame_remaining = 1;
  auto step = [&](ZSTD_inBuffer& input) -> Status {
    if (output.pos == output.size) {
      make_room(out, output.pos, window_cap);
      output.dst = out.data();
      output.size = out.size();
    }
    frame_remaining = ZSTD_decompressStream(decoder.get(), &output, &input);
    if (ZSTD_isError(frame_remaining)) return fail(decompress_error(ZSTD_getErrorName(frame_remaining)));
    if (output.pos > limit) return fail(exceeds_limit(limit));
    return {};
  };

  for (size_t consumed = 0; consumed < length;) {
    const size_t piece = std::min(PAYLOAD_PIECE_SIZE, length - consumed);
    if (!platform::copy_from_map(payload_piece.get(), payload + consumed, piece)) {
      return fail(changed_on_disk(block_id));
    }
    consumed += piece;
    ZSTD_inBuffer input{payload_piece.get(), piece, 0};
    while (input.pos < input.size) {
      if (Status stepped = step(input); !stepped) return stepped;
    }
  }
  // The input is used up; flush what the decoder still holds. If it had room
  // and still wants more, the last frame was cut short.
  ZSTD_inBuffer no_input{nullptr, 0, 0};
  while (frame_remaining != 0) {
    if (Status stepped = step(no_input); !stepped) return stepped;
    if (frame_remaining != 0 && output.pos < output.size) {
      return fail(decompress_error("incomplete frame"));
    }
  }
  out.resize(output.pos);
  return {};
}

}  // namespace plom
