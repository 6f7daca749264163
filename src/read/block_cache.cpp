#include "read/block_cache.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  // `raw_size` is only what the manifest records. With 1 MiB recorded and 10 KiB needed, 1 MiB is
  // kept; with 6 MiB recorded, the limit cuts that to 5 MiB.
  return std::min(std::max(needed_end, block.raw_size), CACHED_BLOCK_LIMIT);
}

bool covers(const DecodedBlock& block, uint64_t needed_end) {
  // The need is capped at the real decoded size, so a block that ends early still covers it: 300
  // bytes kept of a 300-byte block satisfy a request for 500. Callers must therefore compare with
  // `size` before using the bytes.
  return block.bytes.size() >= std::min(needed_end, block.size);
}

// `cause`: the error of ArchiveBytes::read.
ArchiveError unreadable(uint64_t block_id, const ArchiveError& cause) {
  return ArchiveError("Block " + std::to_string(block_id) + " could not be read: " +
                      cause.message());
}

ArchiveError decoder_error(const BlockEntry& block, const ArchiveError& cause) {
  // A failed read of the source keeps its own wording, so it is not reported as a damaged block.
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
  // A plain sum could wrap for an offset near the top of 64 bits and pass this test.
  if (saturating_add(block.offset, LENGTH_FIELD_SIZE) > bytes.size()) {
    return fail(ArchiveError("Block " + std::to_string(block.id) + " offset beyond file end"));
  }
  uint8_t prefix[LENGTH_FIELD_SIZE];
  if (Status read = bytes.read(block.offset, prefix); !read) return fail(unreadable(block.id, read.error()));
  const uint32_t payload_length = load_u32_le(prefix);
  // Cannot wrap: the check above showed that this sum lies within the file.
  const uint64_t payload_offset = block.offset + LENGTH_FIELD_SIZE;
  if (saturating_add(payload_offset, payload_length) > bytes.size()) {
    return fail(
        ArchiveError("Block " + std::to_string(block.id) + " payload extends beyond file end"));
  }
  return ByteRange{payload_offset, payload_length};
}

namespace {

// A cache entry's key: a whole block's, or that of a run of its frames
// (first and last, below MAX_INDEXED_FRAMES). Manifests hold far fewer than
// 2^42 blocks.
constexpr int FRAME_BITS = 11;
static_assert(MAX_INDEXED_FRAMES < (size_t(1) << FRAME_BITS));
uint64_t whole_block_key(size_t position) { return uint64_t(position) << (2 * FRAME_BITS); }
uint64_t frames_key(size_t position, size_t first, size_t last) {
  return whole_block_key(position) | (uint64_t(first + 1) << FRAME_BITS) | uint64_t(last + 1);
}

// The frame indexes kept hold at most this many frames together (some
// 1 MiB); a block that indexes as none counts as one. Beyond, all go.
constexpr size_t INDEXED_FRAMES_KEPT = 64 * 1024;

// The keys of entries let go that a growing cache remembers, to tell reads
// that come back for them: at most this many, forgotten all at once beyond.
constexpr size_t REMEMBERED_EVICTIONS = 64 * 1024;
// Comebacks that double a growing cache: as many as it holds entries, and
// at least this many.
constexpr size_t COMEBACKS_TO_GROW = 16;

struct Entry {
  uint64_t key;
  std::shared_ptr<DecodedBlock> block;
};

}  // namespace

struct BlockCache::State {
  std::mutex mutex;
  size_t capacity_bytes;
  size_t growth_limit_bytes;
  // For a cache that may still grow: the keys it let go, and how many reads
  // came back for one since it last grew.
  std::unordered_set<uint64_t> evicted_keys;
  size_t comebacks = 0;
  // Most recently used first.
  std::list<Entry> recency;
  std::unordered_map<uint64_t, std::list<Entry>::iterator> by_key;
  size_t cached_bytes = 0;
  // Blocks being decoded right now, for readers that want them too.
  std::unordered_map<uint64_t, std::shared_future<Result<BlockHandle>>> in_flight;
  // By block position; null for a block that is not made of frames.
  std::unordered_map<size_t, std::shared_ptr<const FrameIndex>> frame_indexes;
  size_t indexed_frames = 0;
  std::vector<ByteBuffer> spares;
  DecoderContexts decoder_contexts;
  // Atomic because it is raised and read without the lock.
  std::atomic<uint64_t> decodes{0};

  // The entry at `key` as it is cached, or as `decode` (called without
  // the lock, given a spare buffer if `spare`) makes it, once for all the
  // readers that want it at the same time.
  Result<BlockHandle> get_entry(uint64_t key, uint64_t needed_end, bool checked, bool spare,
                                const std::function<Result<BlockHandle>(ByteBuffer)>& decode);

  // Called with the lock held.
  std::shared_ptr<DecodedBlock> cached(uint64_t key, uint64_t needed_end, bool checked);
  void insert(uint64_t key, std::shared_ptr<DecodedBlock> block);
  void evict_beyond_capacity();
  void count_comeback(uint64_t key);
  ByteBuffer take_spare();
  void recycle(ByteBuffer buffer);

  // Called without the lock.
  Result<BlockHandle> decode(const MappedArchive& archive, const BlockEntry& block,
                             uint64_t needed_end, ByteBuffer buffer, BlockChecksums checksums);
  Result<BlockHandle> decode_frames(const MappedArchive& archive, const BlockEntry& block, const FrameIndex& index,
                                    size_t first, size_t last);
  // Takes the lock.
  std::shared_ptr<const FrameIndex> frame_index(const MappedArchive& archive, const BlockEntry& block,
                                                size_t position);
};

BlockCache::BlockCache(size_t capacity_bytes, size_t growth_limit_bytes) : state_(std::make_unique<State>()) {
  state_->capacity_bytes = capacity_bytes;
  state_->growth_limit_bytes = std::max(capacity_bytes, growth_limit_bytes);
}

size_t BlockCache::capacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->capacity_bytes;
}

// Defined here because unique_ptr needs the complete `State` to destroy it.
BlockCache::~BlockCache() = default;

uint64_t BlockCache::decodes() const { return state_->decodes.load(); }

bool BlockCache::is_being_decoded(size_t block_position) const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight.contains(whole_block_key(block_position));
}

void BlockCache::ensure_capacity(size_t capacity_bytes) {
  std::lock_guard lock(state_->mutex);
  // Only ever raised, so nothing has to be evicted here.
  state_->capacity_bytes = std::max(state_->capacity_bytes, capacity_bytes);
}

Result<BlockHandle> BlockCache::get(const MappedArchive& archive, size_t block_position,
                                    uint64_t needed_end, BlockChecksums checksums) {
  const auto& blocks = archive.manifest().blocks;
  PLOM_INVARIANT(block_position < blocks.size(), "block position outside the manifest");
  const BlockEntry& block = blocks[block_position];
  PLOM_INVARIANT(needed_end <= CACHED_BLOCK_LIMIT, "more of a block asked of the cache than it keeps");
  return state_->get_entry(whole_block_key(block_position), needed_end, checksums == BlockChecksums::checked, true,
                           [&](ByteBuffer buffer) { return state_->decode(archive, block, needed_end, std::move(buffer), checksums); });
}

Result<BlockHandle> BlockCache::get_frames(const MappedArchive& archive, size_t block_position, uint64_t from,
                                           uint64_t to) {
  State& state = *state_;
  const auto& blocks = archive.manifest().blocks;
  PLOM_INVARIANT(block_position < blocks.size(), "block position outside the manifest");
  const BlockEntry& block = blocks[block_position];
  // A source is read a range per request: there the whole payload, fetched
  // once, costs less than its headers, then its frame, fetched apart.
  if (codec_row(block.codec).index_frames == nullptr || archive.bytes().fetched()) return BlockHandle();
  const std::shared_ptr<const FrameIndex> index = state.frame_index(archive, block, block_position);
  if (!index || from > to || to > index->decoded_size) return BlockHandle();
  // The frames are in block order, back to back from 0, none empty.
  const auto& frames = index->frames;
  auto holding = [&](uint64_t offset) {
    offset = std::min(offset, index->decoded_size - 1);
    return size_t(std::upper_bound(frames.begin(), frames.end(), offset,
                                   [](uint64_t at, const PayloadFrame& frame) { return at < frame.decoded_offset; }) -
                  frames.begin() - 1);
  };
  // An empty range (an empty file) takes the frame at its place, as a
  // whole block would be decoded for its size: found cached like its
  // neighbours'.
  const size_t first = holding(from);
  const size_t last = from == to ? first : holding(to - 1);
  return state.get_entry(frames_key(block_position, first, last), 0, false, false, [&](ByteBuffer) {
    return state.decode_frames(archive, block, *index, first, last);
  });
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

Result<BlockHandle> BlockCache::State::get_entry(uint64_t key, uint64_t needed_end, bool checked, bool spare,
                                                 const std::function<Result<BlockHandle>(ByteBuffer)>& decode) {
  std::unique_lock lock(mutex);
  if (auto found = cached(key, needed_end, checked)) return BlockHandle(found);
  if (auto pending = in_flight.find(key); pending != in_flight.end()) {
    std::shared_future<Result<BlockHandle>> decoding = pending->second;
    lock.unlock();
    const Result<BlockHandle>& decoded = decoding.get();
    // The same block gives the same error, whoever decodes it.
    if (!decoded || (covers(**decoded, needed_end) && (!checked || (*decoded)->checksum_checked))) {
      return decoded;
    }
    // Decoded for a reader that needed less of it, or unchecked: decode
    // again, uncached by the others.
    return decode(ByteBuffer());
  }

  count_comeback(key);
  std::promise<Result<BlockHandle>> promise;
  in_flight.emplace(key, promise.get_future().share());
  ByteBuffer buffer = spare ? take_spare() : ByteBuffer();
  lock.unlock();
  // Whatever happens, readers waiting on this decode hear of it.
  auto finish = [&](auto&& settle) {
    std::lock_guard relock(mutex);
    in_flight.erase(key);
    settle();
  };
  try {
    Result<BlockHandle> decoded = decode(std::move(buffer));
    finish([&] {
      if (decoded) insert(key, std::const_pointer_cast<DecodedBlock>(*decoded));
      promise.set_value(decoded);
    });
    return decoded;
  } catch (...) {
    finish([&] { promise.set_exception(std::current_exception()); });
    throw;
  }
}

std::shared_ptr<DecodedBlock> BlockCache::State::cached(uint64_t key, uint64_t needed_end, bool checked) {
  auto found = by_key.find(key);
  if (found == by_key.end() || !covers(*found->second->block, needed_end)) return nullptr;
  if (checked && !found->second->block->checksum_checked) return nullptr;
  recency.splice(recency.begin(), recency, found->second);
  return found->second->block;
}

void BlockCache::State::insert(uint64_t key, std::shared_ptr<DecodedBlock> block) {
  if (auto found = by_key.find(key); found != by_key.end()) {
    // Another reader put it here meanwhile; the copy that keeps more stays,
    // unless only the newer one was checked.
    Entry& entry = *found->second;
    if (entry.block->bytes.size() >= block->bytes.size() &&
        (entry.block->checksum_checked || !block->checksum_checked)) {
      return;
    }
    cached_bytes -= entry.block->bytes.size();
    recency.erase(found->second);
    by_key.erase(found);
  }
  cached_bytes += block->bytes.size();
  recency.push_front(Entry{key, std::move(block)});
  by_key.emplace(key, recency.begin());
  evict_beyond_capacity();
}

void BlockCache::State::count_comeback(uint64_t key) {
  if (capacity_bytes >= growth_limit_bytes || evicted_keys.erase(key) == 0) return;
  if (++comebacks < std::max(COMEBACKS_TO_GROW, recency.size())) return;
  capacity_bytes = capacity_bytes > growth_limit_bytes / 2 ? growth_limit_bytes : std::max<size_t>(capacity_bytes * 2, 1);
  comebacks = 0;
  if (capacity_bytes >= growth_limit_bytes) evicted_keys = {};
}

void BlockCache::State::evict_beyond_capacity() {
  // Oldest first; the block asked for last (the front) stays, however large.
  while (cached_bytes > capacity_bytes && recency.size() > 1) {
    Entry& oldest = recency.back();
    if (capacity_bytes < growth_limit_bytes) {
      if (evicted_keys.size() >= REMEMBERED_EVICTIONS) evicted_keys.clear();
      evicted_keys.insert(oldest.key);
    }
    cached_bytes -= oldest.block->bytes.size();
    by_key.erase(oldest.key);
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
  // Past the limit the buffer is simply freed on return.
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

Result<BlockHandle> BlockCache::State::decode_frames(const MappedArchive& archive, const BlockEntry& block,
                                                     const FrameIndex& index, size_t first, size_t last) {
  ++decodes;
  auto payload = locate_payload(archive, block);
  PLOM_FORWARD_IF_ERROR(payload);
  const PayloadFrame& from = index.frames[first];
  const PayloadFrame& to = index.frames[last];
  const uint64_t length = uint64_t(to.decoded_offset) + to.decoded_length - from.decoded_offset;
  const ByteRange frames{payload->offset + from.payload_offset,
                         uint64_t(to.payload_offset) + to.payload_length - from.payload_offset};
  auto decoded = std::make_shared<DecodedBlock>();
  // Only as much room as the frames take: the entry's bytes are what the
  // cache counts.
  auto size = codec_row(block.codec).decode(decoder_contexts, {archive.bytes(), frames, length}, length,
                                            decoded->bytes, nullptr);
  if (!size) return fail(decoder_error(block, size.error()));
  // zstd holds each frame to the size its header records; a run that came
  // to another is not what the index said, and is not used.
  if (*size != length) {
    return fail(ArchiveError::with_cause("Failed to decompress block", "frames decode to " + std::to_string(*size) +
                                                                           " bytes, not the " + std::to_string(length) +
                                                                           " their headers record"));
  }
  decoded->size = index.decoded_size;
  decoded->origin = from.decoded_offset;
  return BlockHandle(std::move(decoded));
}

std::shared_ptr<const FrameIndex> BlockCache::State::frame_index(const MappedArchive& archive, const BlockEntry& block,
                                                                 size_t position) {
  {
    std::lock_guard lock(mutex);
    if (auto found = frame_indexes.find(position); found != frame_indexes.end()) return found->second;
  }
  // Walked outside the lock; two readers of a new block may both walk it.
  std::shared_ptr<const FrameIndex> index;
  if (auto payload = locate_payload(archive, block)) {
    if (auto walked = codec_row(block.codec).index_frames(archive.bytes(), *payload)) {
      index = std::make_shared<const FrameIndex>(std::move(*walked));
    }
  }
  std::lock_guard lock(mutex);
  const size_t counted = index ? index->frames.size() : 1;
  if (indexed_frames + counted > INDEXED_FRAMES_KEPT) {
    frame_indexes.clear();
    indexed_frames = 0;
  }
  if (frame_indexes.emplace(position, index).second) indexed_frames += counted;
  return index;
}

}  // namespace plom
