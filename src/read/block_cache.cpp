#include "read/block_cache.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <list>
#include <mutex>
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

// See TRUSTED_BLOCK_SIZE: only the recorded size may raise the bound.
uint64_t decode_limit(const BlockEntry& block) {
  return std::max(block.raw_size, TRUSTED_BLOCK_SIZE);
}

// How much of a block to keep: all of a block of ordinary size, so the next
// reader of a neighbouring file finds it, and of any other as much as the
// reader needs.
uint64_t keep_length(const BlockEntry& block, uint64_t needed_end) {
  return std::max(needed_end, std::min(block.raw_size, TRUSTED_BLOCK_SIZE));
}

bool covers(const DecodedBlock& block, uint64_t needed_end) {
  return block.bytes.size() >= std::min(needed_end, block.size);
}

ArchiveError changed_on_disk(uint64_t block_id) {
  return ArchiveError("Block " + std::to_string(block_id) + " could not be read: " +
                      CHANGED_ON_DISK);
}

ArchiveError decoder_error(const BlockEntry& block, const ArchiveError& cause) {
  if (cause.kind() == ErrorKind::changed_on_disk) return changed_on_disk(block.id);
  return ArchiveError::with_cause("Failed to decompress block", cause.message());
}

// The block's payload in the mapping, after its length prefix is checked.
Result<std::span<const uint8_t>> locate_payload(const MappedArchive& archive,
                                                const BlockEntry& block) {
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
  return std::span<const uint8_t>(prefix_start + LENGTH_FIELD_SIZE, payload_length);
}

}  // namespace

uint64_t max_decoded_size(const BlockEntry& block) {
  if (block.codec == Codec::store) return std::numeric_limits<uint32_t>::max();
  return decode_limit(block);
}

namespace {

struct Entry {
  size_t position;
  std::shared_ptr<DecodedBlock> block;
};

}  // namespace

struct BlockCache::State {
  std::mutex mutex;
  size_t capacity_bytes;
  // Most recently used first.
  std::list<Entry> recency;
  std::unordered_map<size_t, std::list<Entry>::iterator> by_position;
  size_t cached_bytes = 0;
  // Blocks being decoded right now, for readers that want them too.
  std::unordered_map<size_t, std::shared_future<Result<BlockHandle>>> in_flight;
  std::vector<ByteBuffer> spares;
  std::vector<std::unique_ptr<ZstdStreamDecoder>> idle_decoders;
  std::atomic<uint64_t> decodes{0};

  // Lends a decoder to one thread for one block.
  class DecoderLease {
   public:
    explicit DecoderLease(State& state) : state_(state) {
      {
        std::lock_guard lock(state_.mutex);
        if (!state_.idle_decoders.empty()) {
          decoder_ = std::move(state_.idle_decoders.back());
          state_.idle_decoders.pop_back();
        }
      }
      if (!decoder_) decoder_ = std::make_unique<ZstdStreamDecoder>();
    }
    ~DecoderLease() {
      std::lock_guard lock(state_.mutex);
      state_.idle_decoders.push_back(std::move(decoder_));
    }
    DecoderLease(const DecoderLease&) = delete;
    DecoderLease& operator=(const DecoderLease&) = delete;
    ZstdStreamDecoder& operator*() { return *decoder_; }

   private:
    State& state_;
    std::unique_ptr<ZstdStreamDecoder> decoder_;
  };

  // Called with the lock held.
  std::shared_ptr<DecodedBlock> cached(size_t position, uint64_t needed_end);
  void insert(size_t position, std::shared_ptr<DecodedBlock> block);
  void evict_beyond_capacity();
  ByteBuffer take_spare();
  void recycle(ByteBuffer buffer);

  // Called without the lock.
  Result<BlockHandle> decode(const MappedArchive& archive, const BlockEntry& block,
                             uint64_t needed_end, ByteBuffer buffer);
};

BlockCache::BlockCache(size_t capacity_bytes) : state_(std::make_unique<State>()) {
  state_->capacity_bytes = capacity_bytes;
}

BlockCache::~BlockCache() = default;

uint64_t BlockCache::decodes() const { return state_->decodes.load(); }

void BlockCache::ensure_capacity(size_t capacity_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->capacity_bytes = std::max(state_->capacity_bytes, capacity_bytes);
}

Result<BlockHandle> BlockCache::get(const MappedArchive& archive, size_t block_position,
                                    uint64_t needed_end) {
  State& state = *state_;
  const auto& blocks = archive.manifest().blocks;
  PLOM_INVARIANT(block_position < blocks.size(), "block position outside the manifest");
  const BlockEntry& block = blocks[block_position];

  std::unique_lock lock(state.mutex);
  if (auto found = state.cached(block_position, needed_end)) return BlockHandle(found);
  if (auto pending = state.in_flight.find(block_position); pending != state.in_flight.end()) {
    std::shared_future<Result<BlockHandle>> decoding = pending->second;
    lock.unlock();
    const Result<BlockHandle>& decoded = decoding.get();
    // The same block gives the same error, whoever decodes it.
    if (!decoded || covers(**decoded, needed_end)) return decoded;
    // Decoded for a reader that needed less of it: decode again, uncached
    // by the others.
    return state.decode(archive, block, needed_end, ByteBuffer());
  }

  std::promise<Result<BlockHandle>> promise;
  state.in_flight.emplace(block_position, promise.get_future().share());
  ByteBuffer buffer = state.take_spare();
  lock.unlock();
  // Whatever happens, readers waiting on this decode hear of it.
  auto finish = [&](auto&& settle) {
    std::lock_guard relock(state.mutex);
    state.in_flight.erase(block_position);
    settle();
  };
  try {
    Result<BlockHandle> decoded = state.decode(archive, block, needed_end, std::move(buffer));
    finish([&] {
      if (decoded) {
        state.insert(block_position, std::const_pointer_cast<DecodedBlock>(*decoded));
      }
      promise.set_value(decoded);
    });
    return decoded;
  } catch (...) {
    finish([&] { promise.set_exception(std::current_exception()); });
    throw;
  }
}

Result<uint64_t> BlockCache::decode_into(const MappedArchive& archive, size_t block_position,
                                         uint64_t from, std::span<uint8_t> destination) {
  const auto& blocks = archive.manifest().blocks;
  PLOM_INVARIANT(block_position < blocks.size(), "block position outside the manifest");
  const BlockEntry& block = blocks[block_position];
  ++state_->decodes;
  auto payload = locate_payload(archive, block);
  if (!payload) return fail(std::move(payload).error());

  if (block.codec == Codec::store) {
    if (from < payload->size()) {
      const size_t count = size_t(std::min<uint64_t>(destination.size(), payload->size() - from));
      if (!platform::copy_from_map(destination.data(), payload->data() + from, count)) {
        return fail(changed_on_disk(block.id));
      }
    }
    return uint64_t(payload->size());
  }
  State::DecoderLease decoder(*state_);
  auto decoded = (*decoder).decode_into(*payload, decode_limit(block), from, destination, "block");
  if (!decoded) return fail(decoder_error(block, decoded.error()));
  return *decoded;
}

std::shared_ptr<DecodedBlock> BlockCache::State::cached(size_t position, uint64_t needed_end) {
  auto found = by_position.find(position);
  if (found == by_position.end() || !covers(*found->second->block, needed_end)) return nullptr;
  recency.splice(recency.begin(), recency, found->second);
  return found->second->block;
}

void BlockCache::State::insert(size_t position, std::shared_ptr<DecodedBlock> block) {
  if (auto found = by_position.find(position); found != by_position.end()) {
    // Another reader put it here meanwhile; the copy that keeps more stays.
    Entry& entry = *found->second;
    if (entry.block->bytes.size() >= block->bytes.size()) return;
    cached_bytes -= entry.block->bytes.size();
    recency.erase(found->second);
    by_position.erase(found);
  }
  cached_bytes += block->bytes.size();
  recency.push_front(Entry{position, std::move(block)});
  by_position.emplace(position, recency.begin());
  evict_beyond_capacity();
}

void BlockCache::State::evict_beyond_capacity() {
  // Oldest first; the block asked for last (the front) stays, however large.
  while (cached_bytes > capacity_bytes && recency.size() > 1) {
    Entry& oldest = recency.back();
    cached_bytes -= oldest.block->bytes.size();
    by_position.erase(oldest.position);
    // Nobody else holds it: its memory serves the next decode.
    if (oldest.block.use_count() == 1) recycle(std::move(oldest.block->bytes));
    recency.pop_back();
  }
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

Result<BlockHandle> BlockCache::State::decode(const MappedArchive& archive,
                                              const BlockEntry& block, uint64_t needed_end,
                                              ByteBuffer buffer) {
  ++decodes;
  auto payload = locate_payload(archive, block);
  if (!payload) return fail(std::move(payload).error());
  auto decoded = std::make_shared<DecodedBlock>();
  decoded->bytes = std::move(buffer);
  const uint64_t keep = keep_length(block, needed_end);

  if (block.codec == Codec::store) {
    decoded->size = payload->size();
    decoded->bytes.clear();
    decoded->bytes.resize(size_t(std::min<uint64_t>(keep, payload->size())));
    if (!platform::copy_from_map(decoded->bytes.data(), payload->data(), decoded->bytes.size())) {
      return fail(changed_on_disk(block.id));
    }
    return BlockHandle(std::move(decoded));
  }
  DecoderLease decoder(*this);
  auto size = (*decoder).decode(*payload, decode_limit(block), keep,
                                std::min(block.raw_size, FIRST_RESERVATION_LIMIT), "block",
                                decoded->bytes);
  if (!size) return fail(decoder_error(block, size.error()));
  decoded->size = *size;
  return BlockHandle(std::move(decoded));
}

}  // namespace plom
