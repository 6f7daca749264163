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
#include "format/digest.h"
#include "platform/invariant.h"
#include "read/saturating_add.h"

namespace plom {
namespace {

// Evicted buffers kept for the next decodes.
constexpr size_t MAX_SPARE_BUFFERS = 2;

// How much of a block to keep: all of a block of ordinary size, so the next
// reader of a neighbouring file finds it, and never more than the limit.
uint64_t keep_length(const BlockEntry& block, uint64_t needed_end) {
  return std::min(std::max(needed_end, block.raw_size), CACHED_BLOCK_LIMIT);
}

bool covers(const DecodedBlock& block, uint64_t needed_end) {
  return block.bytes.size() >= std::min(needed_end, block.size);
}

// `cause`: the error of ArchiveBytes::read.
ArchiveError unreadable(uint64_t block_id, const ArchiveError& cause) {
  return ArchiveError("Block " + std::to_string(block_id) + " could not be read: " +
                      cause.message());
}

ArchiveError decoder_error(const BlockEntry& block, const ArchiveError& cause) {
  if (cause.kind() == ErrorKind::unreadable) return unreadable(block.id, cause);
  return ArchiveError::with_cause("Failed to decompress block", cause.message());
}

Status check_crc(const BlockEntry& block, uint32_t actual) {
  if (actual == block.checksum) return {};
  return fail(ArchiveError("Checksum mismatch for block " + std::to_string(block.id) + ": expected " +
                           crc32_hex(block.checksum) + ", got " + crc32_hex(actual)));
}

}  // namespace

Result<ByteRange> locate_payload(const MappedArchive& archive, const BlockEntry& block) {
  const ArchiveBytes& bytes = archive.bytes();
  if (saturating_add(block.offset, LENGTH_FIELD_SIZE) > bytes.size()) {
    return fail(ArchiveError("Block " + std::to_string(block.id) + " offset beyond file end"));
  }
  uint8_t prefix[LENGTH_FIELD_SIZE];
  if (Status read = bytes.read(block.offset, prefix); !read) return fail(unreadable(block.id, read.error()));
  const uint32_t payload_length = load_u32_le(prefix);
  const uint64_t payload_offset = block.offset + LENGTH_FIELD_SIZE;
  if (saturating_add(payload_offset, payload_length) > bytes.size()) {
    return fail(
        ArchiveError("Block " + std::to_string(block.id) + " payload extends beyond file end"));
  }
  return ByteRange{payload_offset, payload_length};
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
  DecoderContexts decoder_contexts;
  std::atomic<uint64_t> decodes{0};

  // Called with the lock held.
  std::shared_ptr<DecodedBlock> cached(size_t position, uint64_t needed_end, bool checked);
  void insert(size_t position, std::shared_ptr<DecodedBlock> block);
  void evict_beyond_capacity();
  ByteBuffer take_spare();
  void recycle(ByteBuffer buffer);

  // Called without the lock.
  Result<BlockHandle> decode(const MappedArchive& archive, const BlockEntry& block,
                             uint64_t needed_end, ByteBuffer buffer, BlockChecksums checksums);
};

BlockCache::BlockCache(size_t capacity_bytes) : state_(std::make_unique<State>()) {
  state_->capacity_bytes = capacity_bytes;
}

BlockCache::~BlockCache() = default;

uint64_t BlockCache::decodes() const { return state_->decodes.load(); }

bool BlockCache::is_being_decoded(size_t block_position) const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight.contains(block_position);
}

void BlockCache::ensure_capacity(size_t capacity_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->capacity_bytes = std::max(state_->capacity_bytes, capacity_bytes);
}

Result<BlockHandle> BlockCache::get(const MappedArchive& archive, size_t block_position,
                                    uint64_t needed_end, BlockChecksums checksums) {
  State& state = *state_;
  const auto& blocks = archive.manifest().blocks;
  PLOM_INVARIANT(block_position < blocks.size(), "block position outside the manifest");
  const BlockEntry& block = blocks[block_position];
  PLOM_INVARIANT(needed_end <= CACHED_BLOCK_LIMIT, "more of a block asked of the cache than it keeps");

  const bool checked = checksums == BlockChecksums::checked;
  std::unique_lock lock(state.mutex);
  if (auto found = state.cached(block_position, needed_end, checked)) return BlockHandle(found);
  if (auto pending = state.in_flight.find(block_position); pending != state.in_flight.end()) {
    std::shared_future<Result<BlockHandle>> decoding = pending->second;
    lock.unlock();
    const Result<BlockHandle>& decoded = decoding.get();
    // The same block gives the same error, whoever decodes it.
    if (!decoded || (covers(**decoded, needed_end) && (!checked || (*decoded)->checksum_checked))) {
      return decoded;
    }
    // Decoded for a reader that needed less of it, or unchecked: decode
    // again, uncached by the others.
    return state.decode(archive, block, needed_end, ByteBuffer(), checksums);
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
    Result<BlockHandle> decoded = state.decode(archive, block, needed_end, std::move(buffer), checksums);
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

Result<uint64_t> BlockCache::decode_slices(const MappedArchive& archive, size_t block_position,
                                           ByteRange payload, std::span<const Slice> slices,
                                           BlockChecksums checksums) {
  const auto& blocks = archive.manifest().blocks;
  PLOM_INVARIANT(block_position < blocks.size(), "block position outside the manifest");
  const BlockEntry& block = blocks[block_position];
  ++state_->decodes;
  uint32_t crc = 0;
  uint32_t* input_crc = checksums == BlockChecksums::checked ? &crc : nullptr;
  auto decoded = codec_row(block.codec).decode_slices(state_->decoder_contexts,
                                                      {archive.bytes(), payload, block.raw_size}, slices, input_crc);
  if (!decoded) return fail(decoder_error(block, decoded.error()));
  if (input_crc != nullptr) PLOM_FORWARD_IF_ERROR(check_crc(block, crc));
  return *decoded;
}

std::shared_ptr<DecodedBlock> BlockCache::State::cached(size_t position, uint64_t needed_end, bool checked) {
  auto found = by_position.find(position);
  if (found == by_position.end() || !covers(*found->second->block, needed_end)) return nullptr;
  if (checked && !found->second->block->checksum_checked) return nullptr;
  recency.splice(recency.begin(), recency, found->second);
  return found->second->block;
}

void BlockCache::State::insert(size_t position, std::shared_ptr<DecodedBlock> block) {
  if (auto found = by_position.find(position); found != by_position.end()) {
    // Another reader put it here meanwhile; the copy that keeps more stays,
    // unless only the newer one was checked.
    Entry& entry = *found->second;
    if (entry.block->bytes.size() >= block->bytes.size() &&
        (entry.block->checksum_checked || !block->checksum_checked)) {
      return;
    }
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
                                              ByteBuffer buffer, BlockChecksums checksums) {
  ++decodes;
  auto payload = locate_payload(archive, block);
  PLOM_FORWARD_IF_ERROR(payload);
  auto decoded = std::make_shared<DecodedBlock>();
  decoded->bytes = std::move(buffer);
  const uint64_t keep = keep_length(block, needed_end);

  decoded->checksum_checked = checksums == BlockChecksums::checked;
  uint32_t crc = 0;
  uint32_t* input_crc = decoded->checksum_checked ? &crc : nullptr;
  auto size = codec_row(block.codec).decode(decoder_contexts, {archive.bytes(), *payload, block.raw_size}, keep,
                                            decoded->bytes, input_crc);
  if (!size) return fail(decoder_error(block, size.error()));
  if (input_crc != nullptr) PLOM_FORWARD_IF_ERROR(check_crc(block, crc));
  decoded->size = *size;
  return BlockHandle(std::move(decoded));
}

}  // namespace plom
