// What the manifest says about one stored file's chunks, checked before
// anything is decoded or any memory asked for: every chunk and its block
// found, every block's payload inside the archive, every chunk within what
// its block can decode to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "format/container.h"
#include "format/error.h"
#include "platform/units.h"

namespace plom {

struct PlannedChunk {
  uint64_t id = 0;
  uint64_t block_id = 0;
  size_t block_position = 0;
  Codec codec = Codec::store;
  ByteRange payload;       // where the block's payload lies
  uint64_t raw_size = 0;   // as the block's entry records it
  uint64_t offset = 0;     // within the decoded block
  uint64_t length = 0;     // 0 for a chunk that ends past what its block may decode to
  uint64_t end = 0;        // offset + the recorded length, saturating
  uint64_t start = 0;      // within the file's content
};

class FilePlan {
 public:
  // The file stored under `path` (find_file_entry). A damaged file still
  // has a plan, that stops. Over fetched bytes, the blocks the file starts
  // with, as far as `announced` bytes, are asked for together with the
  // length prefixes of the rest: one fetch, rather than one per block
  // before any is read.
  static Result<FilePlan> make(const MappedArchive& archive, std::string_view path,
                               uint64_t announced = STREAM_ANNOUNCED_BYTES);
  // The same for one of the archive's entries.
  static FilePlan make(const MappedArchive& archive, const FileEntry& entry,
                       uint64_t announced = STREAM_ANNOUNCED_BYTES);
  // What a stream reads ahead, about; a whole read asks for more.
  static constexpr uint64_t STREAM_ANNOUNCED_BYTES = 8 * MiB;
  static constexpr uint64_t WHOLE_READ_ANNOUNCED_BYTES = 64 * MiB;

  const FileEntry& entry() const { return *entry_; }
  std::string_view path() const { return path_; }

  // The file's chunks in order, up to the first that cannot be read.
  std::span<const PlannedChunk> chunks() const { return chunks_; }
  // Why the chunk after the last one above cannot be read: "Chunk {id} not
  // found", "Block {id} not found", an error of locate_payload, or the slice
  // message for a "store" chunk past its payload. It stands after whatever
  // the chunks before it report when read.
  const std::optional<ArchiveError>& stop() const { return stop_; }
  // Every chunk can be read as far as the manifest tells: no stop, and no
  // chunk ends past what its block may decode to. Only then is the file's
  // memory worth asking for. An incomplete plan without a stop ends in a
  // chunk that its block's decoding will refuse.
  bool complete() const { return complete_; }
  // The bytes of the chunks above, as far as they fit their blocks; for a
  // complete plan the file's length.
  uint64_t length() const { return length_; }

  // The first chunk that ends after content offset `position` or, for a
  // chunk of length 0, starts there; chunks().size() when none does.
  size_t chunk_at(uint64_t position) const;

 private:
  FilePlan() = default;

  const FileEntry* entry_ = nullptr;
  std::string_view path_;
  std::vector<PlannedChunk> chunks_;
  std::optional<ArchiveError> stop_;
  bool complete_ = true;
  uint64_t length_ = 0;
};

// The entry stored under `path`, looked up byte for byte (of two with one
// path, the later): "File not found in archive: {path}".
Result<const FileEntry*> find_file_entry(const MappedArchive& archive, std::string_view path);

// "Chunk {chunk} slice {start}..{end} exceeds block {block} size {size}".
ArchiveError slice_error(const PlannedChunk& chunk, uint64_t block_size);

}  // namespace plom
