/*
 * Decides which small files can point at an earlier copy of their bytes and remembers the block of
 * each stored large-file chunk. SmallFileCopies reports each small file to ReaderModel through
 * wrote and visit, so the calls must come in file order. closed() must follow every finished
 * shared block, because the number of closed sizes is also the number of the open block.
 */
#include "write/dedup.h"

#include <cstring>

#include "write/collect.h"

namespace plom {

ContentKey content_key(std::span<const uint8_t> bytes) { return {sha256(bytes), bytes.size()}; }

// The digest's bytes are already spread evenly.
size_t ContentKeyHash::operator()(const ContentKey& key) const {
  size_t hash;
  std::memcpy(&hash, key.digest.data(), sizeof hash);
  return hash ^ size_t(key.length);
}

ReaderModel::ReaderModel(uint64_t close_at) : open_block_bound_(close_at + SMALL_READ_LIMIT) {}

bool ReaderModel::can_visit(uint64_t block, uint64_t unwritten) const {
  uint64_t cost = charged_ + open_entries_ * open_block_bound_;
  if (block != current_) cost += block < closed_sizes_.size() ? closed_sizes_[block] : open_block_bound_;
  if (block != open_block()) cost += open_block_bound_;
  const uint64_t written = written_ + unwritten;
  // With 64 MiB written, the cost may reach 64 + 32 + 32 = 128 MiB.
  return cost <= written + written / 2 + READER_SLACK;
}

void ReaderModel::visit(uint64_t block) {
  if (block != current_) {
    if (block == open_block()) {
      ++open_entries_;
    } else {
      // The size is looked up unchecked, so a block other than the open one must have closed
      // already.
      charged_ += closed_sizes_[block];
    }
  }
  current_ = block;
}

void ReaderModel::closed(uint64_t size) {
  // Settles the entries so far at the real size: three entries into a block that closes at 1 MiB
  // charge 3 MiB.
  charged_ += open_entries_ * size;
  open_entries_ = 0;
  closed_sizes_.push_back(size);
}

std::optional<SmallFileCopies::Place> SmallFileCopies::earlier_copy(const ContentKey& key, uint64_t offset,
                                                                    bool looked_up) {
  reader_.wrote(key.length);
  std::optional<Place> earlier;
  if (looked_up && key.length == 0) {
    if (reader_.current() != ReaderModel::NOWHERE) earlier = Place{reader_.current(), 0, 0};
  } else if (looked_up) {
    const Place here{reader_.open_block(), offset, key.length};
    auto [copy, first] = places_.try_emplace(key, here);
    if (!first && reader_.can_visit(copy->second.block)) {
      earlier = copy->second;
    } else {
      copy->second = here;  // stored again: later copies look here, nearer
    }
  }
  reader_.visit(earlier ? earlier->block : reader_.open_block());
  return earlier;
}

bool SmallFileCopies::has_earlier_copy(const ContentKey& key) const {
  if (key.length == 0) return reader_.current() != ReaderModel::NOWHERE;
  auto found = places_.find(key);
  // earlier_copy counts the file's length as written before it asks; passing it here as unwritten
  // gives the same answer.
  return found != places_.end() && reader_.can_visit(found->second.block, key.length);
}

std::optional<uint64_t> ChunkCopies::find(const ContentKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = blocks_.find(key);
  if (found == blocks_.end()) return std::nullopt;
  return found->second;
}

void ChunkCopies::add(const ContentKey& key, uint64_t block_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A key already present keeps its first block id.
  blocks_.emplace(key, block_id);
}

}  // namespace plom
