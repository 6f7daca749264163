#include "read/file_plan.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "read/block_cache.h"
#include "read/block_needs.h"
#include "read/saturating_add.h"

namespace plom {
namespace {

void announce_blocks(const MappedArchive& archive, const ChunkIds& chunk_ids, uint64_t announced) {
  const Manifest& manifest = archive.manifest();
  std::vector<ByteRange> ranges;
  std::unordered_set<size_t> seen;
  uint64_t whole = 0;
  for (const uint64_t chunk_id : chunk_ids) {
    auto chunk_position = archive.find_chunk(chunk_id);
    if (!chunk_position) break;
    auto block_position = archive.find_block(manifest.chunks[*chunk_position].block_id);
    if (!block_position) break;
    if (!seen.insert(*block_position).second) continue;
    // The recorded size is a guess here: the prefix, read first, decides.
    ByteRange bytes = recorded_block_bytes(manifest.blocks[*block_position]);
    if (whole >= announced) bytes.length = LENGTH_FIELD_SIZE;
    whole += bytes.length;
    ranges.push_back(bytes);
  }
  archive.bytes().will_read(ranges);
}

// Locating a block reads its length prefix, and with it the pages a mapped
// file's system maps around it: for a file of many blocks, tens of MiB
// resident before anything is read. Past this many blocks they leave the
// resident set in batches as the plan goes, until reading comes to them.
// (Fetched bytes were asked for to be read now, and stay.)
constexpr size_t RELEASED_AFTER_BLOCKS = 64;

class LocatedPages {
 public:
  explicit LocatedPages(const ArchiveBytes& bytes) : bytes_(bytes) {}
  ~LocatedPages() { flush(); }
  void add(ByteRange payload) {
    if (bytes_.fetched()) return;
    pending_.push_back({payload.offset - LENGTH_FIELD_SIZE, LENGTH_FIELD_SIZE + payload.length});
    if (++located_ > RELEASED_AFTER_BLOCKS && pending_.size() >= RELEASED_AFTER_BLOCKS) flush();
  }

 private:
  void flush() {
    if (located_ > RELEASED_AFTER_BLOCKS) bytes_.done_with(pending_);
    pending_.clear();
  }
  const ArchiveBytes& bytes_;
  std::vector<ByteRange> pending_;
  size_t located_ = 0;
};

}  // namespace

Result<const FileEntry*> find_file_entry(const MappedArchive& archive, std::string_view path) {
  auto file_position = archive.find_file(path);
  if (!file_position) {
    return fail(ArchiveError("File not found in archive: " + std::string(path)));
  }
  return &archive.manifest().files[*file_position];
}

Result<FilePlan> FilePlan::make(const MappedArchive& archive, std::string_view path, uint64_t announced) {
  auto entry = find_file_entry(archive, path);
  PLOM_FORWARD_IF_ERROR(entry);
  return make(archive, **entry, announced);
}

FilePlan FilePlan::make(const MappedArchive& archive, const FileEntry& entry, uint64_t announced) {
  const Manifest& manifest = archive.manifest();
  FilePlan plan;
  plan.entry_ = &entry;
  plan.path_ = plan.entry_->path();
  const auto& chunk_ids = plan.entry_->chunk_ids;
  plan.chunks_.reserve(chunk_ids.size());
  if (archive.bytes().fetched()) announce_blocks(archive, chunk_ids, announced);
  LocatedPages located_pages(archive.bytes());

  // Each block is located once, where the file first uses it.
  std::unordered_map<size_t, ByteRange> located;
  auto stop = [&](ArchiveError error) {
    plan.stop_.emplace(std::move(error));
    plan.complete_ = false;
    return std::move(plan);
  };
  for (const uint64_t chunk_id : chunk_ids) {
    auto chunk_position = archive.find_chunk(chunk_id);
    if (!chunk_position) return stop(ArchiveError("Chunk " + std::to_string(chunk_id) + " not found"));
    const ChunkEntry& chunk = manifest.chunks[*chunk_position];
    auto block_position = archive.find_block(chunk.block_id);
    if (!block_position) {
      return stop(ArchiveError("Block " + std::to_string(chunk.block_id) + " not found"));
    }
    const BlockEntry& block = manifest.blocks[*block_position];
    // Mostly the block of the chunk before; the map holds those left behind.
    ByteRange payload;
    const PlannedChunk* before = plan.chunks_.empty() ? nullptr : &plan.chunks_.back();
    if (before != nullptr && before->block_position == *block_position) {
      payload = before->payload;
    } else {
      if (before != nullptr) located.try_emplace(before->block_position, before->payload);
      if (auto place = located.find(*block_position); place != located.end()) {
        payload = place->second;
      } else {
        auto found = locate_payload(archive, block);
        if (!found) return stop(std::move(found).error());
        payload = *found;
        located_pages.add(payload);
      }
    }
    PlannedChunk planned{chunk.id,    chunk.block_id, *block_position,
                         block.codec, payload,        block.raw_size,
                         chunk.offset, chunk.length,  saturating_add(chunk.offset, chunk.length),
                         plan.length_};
    // A chunk that ends past the most its block can decode to can never be read.
    const uint64_t most = largest_decoded_size(block.codec, payload.length);
    if (planned.end > most || planned.end == std::numeric_limits<uint64_t>::max()) {
      // A block stored as is has its size known; a decoded block's decoding
      // tells which error comes first, so that chunk stays in the plan.
      if (stored_as_is(block.codec)) return stop(slice_error(planned, most));
      planned.length = 0;  // it yields nothing: reading it fails
      plan.chunks_.push_back(planned);
      plan.complete_ = false;
      return plan;
    }
    plan.chunks_.push_back(planned);
    plan.length_ = saturating_add(plan.length_, chunk.length);
  }
  return plan;
}

size_t FilePlan::chunk_at(uint64_t position) const {
  auto after = std::partition_point(chunks_.begin(), chunks_.end(), [&](const PlannedChunk& chunk) {
    return chunk.start + chunk.length <= position &&
           !(chunk.length == 0 && chunk.start == position);
  });
  return size_t(after - chunks_.begin());
}

ArchiveError slice_error(const PlannedChunk& chunk, uint64_t block_size) {
  return ArchiveError("Chunk " + std::to_string(chunk.id) + " slice " +
                      std::to_string(chunk.offset) + ".." + std::to_string(chunk.end) +
                      " exceeds block " + std::to_string(chunk.block_id) + " size " +
                      std::to_string(block_size));
}

}  // namespace plom
