#include "read/block_cache.h"

#include <algorithm>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/coding.h"
#include "format/zstd_stream.h"
#include "platform/invariant.h"
#include "platform/memory_map.h"
#include "read/saturating_add.h"

namespace plom {
namespace {

// A zstd block's output is reserved from its recorded size only up to this;
// beyond it the output grows as data arrives.
constexpr uint64_t FIRST_RESERVATION_LIMIT = 4 * 1024 * 1024;
// Evicted buffers kept for the next decodes.
constexpr size_t MAX_SPARE_BUFFERS = 2;

// A zstd block may decode to no more than its recorded size or, when a chunk
// of the file being read reaches further, that chunk's end. Anything past it
// was not written by the packer and would only cost memory.
uint64_t decode_limit(const BlockEntry& block, uint64_t needed_end) {
  return std::max(block.raw_size, needed_end);
}

ArchiveError decompress_error(std::string cause) {
  return ArchiveError::with_cause("Failed to decompress block", std::move(cause));
}

ArchiveError changed_on_disk(uint64_t block_id) {
  return ArchiveError("Block " + std::to_string(block_id) + " could not be read: " +
                      CHANGED_ON_DISK);
}

struct Entry {
  size_t position;
  ByteBuffer bytes;
  bool held;
};

}  // namespace

struct BlockCache::State {
  size_t capacity_bytes;
  // Most recently used first.
  std::list<Entry> recency;
  std::unordered_map<size_t, std::list<Entry>::iterator> by_position;
  size_t cached_bytes = 0;
  std::vector<ByteBuffer> spares;
  std::unique_ptr<ZstdStreamDecoder> decoder;  // made on the first zstd block
  uint64_t decodes = 0;

  ByteBuffer take_spare();
  void recycle(ByteBuffer buffer);
  void evict_beyond_capacity();
  Status read_block(const MappedArchive& archive, const BlockEntry& block, uint64_t needed_end,
                    ByteBuffer& out);
};

BlockCache::BlockCache(size_t capacity_bytes) : state_(std::make_unique<State>()) {
  state_->capacity_bytes = capacity_bytes;
}

BlockCache::~BlockCache() = default;

uint64_t BlockCache::decodes() const { return state_->decodes; }

Result<std::span<const uint8_t>> BlockCache::get(const MappedArchive& archive,
                                                 size_t block_position, uint64_t needed_end,
                                                 bool hold) {
  State& state = *state_;
  const auto& blocks = archive.manifest().blocks;
  PLOM_INVARIANT(block_position < blocks.size(), "block position outside the manifest");
  const BlockEntry& block = blocks[block_position];

  if (auto found = state.by_position.find(block_position); found != state.by_position.end()) {
    state.recency.splice(state.recency.begin(), state.recency, found->second);
    Entry& entry = *found->second;
    entry.held = hold;
    // A block cached for another file is held to this file's limit.
    if (block.codec == "zstd" && entry.bytes.size() > decode_limit(block, needed_end)) {
      return fail(decompress_error("block decodes to more than " +
                                   std::to_string(decode_limit(block, needed_end)) + " bytes"));
    }
    return entry.bytes.span();
  }

  ByteBuffer bytes = state.take_spare();
  ++state.decodes;
  if (Status read = state.read_block(archive, block, needed_end, bytes); !read) {
    state.recycle(std::move(bytes));
    return fail(std::move(read).error());
  }
  state.cached_bytes += bytes.size();
  state.recency.push_front(Entry{block_position, std::move(bytes), hold});
  state.by_position.emplace(block_position, state.recency.begin());
  state.evict_beyond_capacity();
  return state.recency.front().bytes.span();
}

void BlockCache::release_held() {
  for (Entry& entry : state_->recency) entry.held = false;
  state_->evict_beyond_capacity();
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
  // Oldest first; the block asked for last (the front) stays, however large.
  auto it = recency.end();
  while (cached_bytes > capacity_bytes && --it != recency.begin()) {
    if (it->held) continue;
    cached_bytes -= it->bytes.size();
    by_position.erase(it->position);
    recycle(std::move(it->bytes));
    it = recency.erase(it);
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
  const std::span<const uint8_t> payload(prefix_start + LENGTH_FIELD_SIZE, payload_length);

  if (block.codec == "store") {
    out.clear();
    out.resize(payload_length);
    if (!platform::copy_from_map(out.data(), payload.data(), payload.size())) {
      return fail(changed_on_disk(block.id));
    }
    return {};
  }
  if (block.codec == "zstd") {
    if (!decoder) decoder = std::make_unique<ZstdStreamDecoder>();
    const uint64_t limit = decode_limit(block, needed_end);
    auto decoded = decoder->decode(payload, limit, std::min(block.raw_size, FIRST_RESERVATION_LIMIT),
                                   "block", out);
    if (decoded) return {};
    if (decoded.error().changed_on_disk) return fail(changed_on_disk(block.id));
    return fail(decompress_error(decoded.error().cause));
  }
  return fail(ArchiveError("Unknown codec: " + block.codec));
}

}  // namespace plom
