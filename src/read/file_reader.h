// One stored file read piece by piece, in a few blocks' worth of memory
// whatever its size: sequentially, with the blocks ahead decoded on the
// workers meanwhile and the SHA-256 computed there too, behind what was
// handed out, and checked at the end; or at any offset, decoding only the
// blocks the range touches.
//
//   auto reader = FileReader::open(archive, "big.bin", cache, {threads});
//   while (size_t n = reader->read(buffer).value()) ...   // checked at the end
//   for (auto piece = reader->read_in_place(most); ...)    // the same, without a copy
//   reader->read_at(offset, buffer);                       // any range, unchecked
//
// Errors, in the order one thread reading chunk by chunk meets them, come
// when reading reaches the chunk they belong to, with read_file's messages;
// they stay until the next seek. The archive and the cache must outlive the
// reader. One thread at a time uses a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "format/container.h"
#include "format/digest.h"
#include "format/error.h"
#include "platform/buffer.h"
#include "platform/worker_pool.h"
#include "read/block_cache.h"
#include "read/chunk_assembly.h"
#include "read/decode_work.h"
#include "read/file_plan.h"
#include "read/read_ahead.h"

namespace plom {

class FileReader {
 public:
  // An extraction's plan that fetches ahead for all its entries
  // (ArchiveBytes::fetch_ahead), and this file's entry in it: the first of
  // its steps. A reader of a remote archive that is given none fetches
  // its own file ahead, from where it reads.
  struct InPlan {
    ArchiveBytes::FetchAhead* plan = nullptr;
    uint64_t entry = 0;
  };

  // The file stored under `path` (looked up byte for byte): "File not found
  // in archive: {path}". Nothing is decoded yet. `options.threads` decode
  // ahead; the observer is asked while a read waits. With `checksums`
  // checked, every read takes bytes only from blocks whose payload matched
  // its CRC-32 (BlockCache's "Checksum mismatch" error otherwise).
  static Result<std::unique_ptr<FileReader>> open(const MappedArchive& archive,
                                                  std::string_view path, BlockCache& cache,
                                                  const RunOptions& options = {},
                                                  BlockChecksums checksums = BlockChecksums::ignored);
  // The same for one of the archive's entries.
  static std::unique_ptr<FileReader> open(const MappedArchive& archive, const FileEntry& entry,
                                          BlockCache& cache, const RunOptions& options = {},
                                          BlockChecksums checksums = BlockChecksums::ignored,
                                          std::optional<InPlan> in_plan = std::nullopt);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The content's length (of the chunks before any that cannot be read).
  uint64_t size() const { return plan_.length(); }
  uint64_t position() const { return position_; }
  // Whether a read on to the end is checked against the digest: the stream
  // has been read from 0, without a seek elsewhere, and not yet to its end.
  bool checking() const { return hasher_.has_value(); }
  // Whether an error met stands, and every read gives it until a seek.
  bool failed() const { return failure_.has_value(); }

  // The next bytes, up to out.size(); 0 only at the end. A stream read from
  // position 0 through to its end, without a seek elsewhere in between, is
  // checked against the stored digest: the read that reaches the end fails
  // with "Hash mismatch for {path}: expected {expected}, got {actual}"
  // instead of handing out its bytes. Decoding is charged (DecodeWork)
  // against the bytes read.
  Result<size_t> read(std::span<uint8_t> out);

  // The same, as the next bytes lie decoded, up to `most` of them (at most
  // a run decoded ahead, about a MiB), without a copy: they stay valid
  // until the next call on the reader. Empty only at the end or when
  // `most` is 0.
  Result<std::span<const uint8_t>> read_in_place(size_t most);

  // Moves the next read to `position` (at most size()), dropping what was
  // decoded ahead and any error met. Back at 0 the digest is checked again
  // over a read to the end; anywhere else it is not.
  void seek(uint64_t position);

  // Bytes [offset, offset + out.size()) of the content, as far as there are
  // any, without moving the position or checking the digest: only the
  // blocks the range touches are decoded (those shared with others through
  // the cache), and their decoding is charged against out.size().
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out);

  // The blocks the stream went through since it last started at 0, each
  // once, in the order first used, at what one read of the whole file would
  // pay for it: its decoded size, or for a "store" block the bytes taken.
  const BlocksRead& blocks_read() const { return blocks_read_; }

 private:
  // A run of content decoded ahead: chunks [first, end) within [from, to).
  struct Segment {
    uint64_t from = 0;
    uint64_t to = 0;
    ByteBuffer bytes;
    std::unique_ptr<ChunkAssembly> assembly;
    size_t taken = 0;    // jobs taken so far
    bool whole = false;  // every job taken, the bytes in place
    bool last = false;   // the stream's end follows it
  };

  FileReader(const MappedArchive& archive, FilePlan plan, BlockCache& cache, const RunOptions& options,
             BlockChecksums checksums, std::unique_ptr<ArchiveBytes::FetchAhead> fetched_ahead,
             std::optional<InPlan> in_plan);

  // Drops everything decoded ahead; the next segment starts at `position`.
  void plan_from(uint64_t position);
  // Makes the front segment the one `position_` lies in, whole and checked,
  // dropping those read through; false at the end.
  Result<bool> front_at_position();
  Result<size_t> read_segments(std::span<uint8_t> out);
  // Drops the front segment, read through.
  void drop_front();
  // Hashes the front segment's bytes not hashed yet, on a worker; the last
  // segment's before its end is checked.
  void hash_front();
  // Waits for the hash in flight, if any.
  void settle_hash();
  // Tells the archive's bytes that the front segment's blocks, unless a
  // later segment reads them too, are done with: reading through a large
  // file keeps few of its mapped pages resident, or of its fetched bytes.
  void release_front();
  // Tells the plan that fetches ahead that the chunks before the one at
  // the position are read.
  void note_fetched_progress();
  // Plans segments ahead of the ones in flight and hands their jobs out.
  Status plan_ahead();
  // Takes the front segment's jobs until it is whole; its error otherwise.
  Status finish_front();
  // What the stream's end owes: the plan's stop, then the digest.
  Status check_end();
  // Adds the front segment's blocks to blocks_read_.
  void note_blocks_read(const ChunkAssembly& assembly);
  Status fail_with(ArchiveError error);
  bool keep_going();

  const MappedArchive& archive_;
  FilePlan plan_;
  BlockCache& cache_;
  RunOptions options_;
  BlockChecksums checksums_;
  ReadAhead ahead_;
  // The reader's own plan that fetches ahead, or the extraction's it is in.
  std::unique_ptr<ArchiveBytes::FetchAhead> fetched_ahead_;
  std::optional<InPlan> in_plan_;

  uint64_t position_ = 0;
  // Where the next segment starts: its first chunk and content offset.
  size_t next_chunk_ = 0;
  uint64_t next_from_ = 0;
  bool planned_to_end_ = false;
  std::deque<Segment> segments_;
  std::deque<ByteBuffer> spare_buffers_;
  std::optional<Sha256Hasher> hasher_;  // while the stream is read from 0
  uint64_t hashed_to_ = 0;               // hashed, or being hashed, up to here
  ReadAhead hashing_;                     // one segment's hash at a time
  bool hash_in_flight_ = false;
  DecodeWork work_;
  BlocksRead blocks_read_;
  std::unordered_map<size_t, size_t> block_read_at_;  // a block's place in blocks_read_
  std::optional<ArchiveError> failure_;
};

}  // namespace plom
