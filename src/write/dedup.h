// Deduplication: files and chunks matched by one content key, their
// length and SHA-256. Two indexes, never mixed: small files against earlier
// small files (SmallFileCopies, which points back only while readers can
// afford it: ReaderModel), chunks of large files against earlier chunks
// (ChunkCopies). Both are filled, and what is a copy decided, in file order
// on the calling thread, so it is the same for every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "format/digest.h"
#include "platform/units.h"

namespace plom {

// Bytes of equal length and SHA-256 are taken for the same bytes.
struct ContentKey {
  Sha256Digest digest{};
  uint64_t length = 0;

  bool operator==(const ContentKey&) const = default;
};

ContentKey content_key(std::span<const uint8_t> bytes);

struct ContentKeyHash {
  size_t operator()(const ContentKey& key) const;
};

// The decoding a reader that extracts the small files in manifest order
// pays, as readers charge it: each entry pays for the block it reads when
// the entry before read another. A small copy stored as a reference to an
// old block sends the reader there and back, a block or two decoded for
// a few kilobytes; references are taken only while that decoding stays
// within one and a half times the bytes written so far plus READER_SLACK,
// well inside what readers allow (twice the bytes written and 64 MiB), so
// that a deduplicated archive reads back within their bounds. Shared blocks
// are numbered from 0 as they close; the open one has the next number.
class ReaderModel {
 public:
  static constexpr uint64_t READER_SLACK = 32 * MiB;
  static constexpr uint64_t NOWHERE = UINT64_MAX;

  // Shared blocks close at `close_at`.
  explicit ReaderModel(uint64_t close_at);

  void wrote(uint64_t bytes) { written_ += bytes; }
  // Whether the next entry may read `block`, the way back to the open block
  // included, once `unwritten` more bytes are written. The open block's size
  // is not known yet: it counts at its most.
  bool can_visit(uint64_t block, uint64_t unwritten = 0) const;
  void visit(uint64_t block);
  // The block the last entry read, or NOWHERE.
  uint64_t current() const { return current_; }
  uint64_t open_block() const { return closed_sizes_.size(); }
  // The open block closed at `size` bytes: what entering it cost is known.
  void closed(uint64_t size);

 private:
  // What the open block may come to: the close threshold and one more file.
  uint64_t open_block_bound_;
  std::vector<uint64_t> closed_sizes_;  // of each closed block
  uint64_t written_ = 0;
  uint64_t charged_ = 0;
  uint64_t open_entries_ = 0;   // times the reader comes into the open block
  uint64_t current_ = NOWHERE;  // the block the last entry read
};

// Small files in shared blocks: where each one's bytes first went (and,
// once stored again, where they last went), for later copies to point at.
class SmallFileCopies {
 public:
  // Bytes of a shared block's: `block` the shared block's number, which is
  // its block id too (shared blocks come before any other block).
  struct Place {
    uint64_t block;
    uint64_t offset;
    uint64_t length;
  };

  // Shared blocks close at `close_at`.
  explicit SmallFileCopies(uint64_t close_at) : reader_(close_at) {}

  // The next small file, which would be stored at `offset` in the open
  // shared block: the earlier bytes its chunk points at instead, or nothing
  // to store it there. An empty file points into whatever block the reader
  // is in already. Only a file `looked_up` is matched, and its place kept;
  // every file counts for the reader.
  std::optional<Place> earlier_copy(const ContentKey& key, uint64_t offset, bool looked_up = true);
  // Whether earlier_copy would point the next file, looked up, back.
  bool has_earlier_copy(const ContentKey& key) const;
  // The open shared block closed at `size` bytes.
  void closed(uint64_t size) { reader_.closed(size); }
  uint64_t open_block() const { return reader_.open_block(); }

 private:
  std::unordered_map<ContentKey, Place, ContentKeyHash> places_;
  ReaderModel reader_;
};

// Chunks of large files already stored, each a block of its own: filled by
// the calling thread in chunk order, looked at by the workers too, which
// skip compressing a chunk found there.
class ChunkCopies {
 public:
  std::optional<uint64_t> find(const ContentKey& key);
  void add(const ContentKey& key, uint64_t block_id);

 private:
  std::mutex mutex_;
  std::unordered_map<ContentKey, uint64_t, ContentKeyHash> blocks_;
};

}  // namespace plom
