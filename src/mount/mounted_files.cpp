#include "mount/mounted_files.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/buffer.h"
#include "read/block_needs.h"

namespace plom {

MountedFiles::MountedFiles(const MappedArchive& archive, BlockCache& cache, unsigned threads,
                           FailureListener failed)
    : archive_(archive),
      cache_(cache),
      failed_(std::move(failed)),
      options_{.threads = std::max(1u, threads), .observer = &ending_},
      verdicts_(archive.manifest().files.size()),
      failures_told_(archive.manifest().files.size()),
      shared_blocks_(archive.manifest().blocks.size(), false),
      // The caller only hands reads in: every thread asked for is a worker.
      group_(nullptr, options_.threads + 1) {
  // Only blocks that hold pieces of several files are decoded into the
  // cache (a file's own block is decoded by its reader alone).
  std::vector<uint8_t> pieces(shared_blocks_.size(), 0);
  for (const ChunkEntry& chunk : archive.manifest().chunks) {
    if (std::optional<size_t> block = archive.find_block(chunk.block_id); block && pieces[*block] < 2) {
      shared_blocks_[*block] = ++pieces[*block] > 1;
    }
  }
}

MountedFiles::~MountedFiles() { stop(); }

void MountedFiles::stop() { ending_.ended.store(true); }

void MountedFiles::read(size_t file, uint64_t offset, size_t length, Reply reply) {
  if (archive_.manifest().files[file].size <= WHOLE_READ_LIMIT) {
    // Read whole and proved once, then copied from what was kept: quick
    // enough for the caller to answer itself, sparing the hand-over.
    ByteBuffer buffer;
    answer(file, nullptr, {offset, length, std::move(reply)}, buffer);
    return;
  }
  std::lock_guard lock(mutex_);
  auto& slot = files_[file];
  if (!slot) slot = std::make_unique<FileState>();
  FileState& state = *slot;
  state.pending.push_back({offset, length, std::move(reply)});
  if (state.running) return;
  try {
    group_.submit(task_done_, [this, file, &state] {
      take_reads(file, state);
      task_done_.store(true, std::memory_order_release);
    });
  } catch (...) {  // no task will take it: the caller answers
    state.pending.pop_back();
    throw;
  }
  // Under the lock still, so the task cannot look before this.
  state.running = true;
}

void MountedFiles::take_reads(size_t file, FileState& state) {
  ByteBuffer buffer;
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(mutex_);
      if (state.pending.empty()) {
        state.running = false;
        if (!state.stream) files_.erase(file);
        return;
      }
      next = std::move(state.pending.front());
      state.pending.pop_front();
      state.last_read = ++reads_taken_;
    }
    answer(file, &state, std::move(next), buffer);
  }
}

void MountedFiles::answer(size_t file, FileState* state, Pending read, ByteBuffer& buffer) {
  Result<size_t> served = fail(ArchiveError("out of memory"));
  try {
    buffer.resize(read.length);
    served = serve(file, state, read.offset, {buffer.data(), read.length});
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& broken) {  // a broken invariant: this read fails, the mount goes on
    served = fail(ArchiveError(broken.what()));
  }
  if (served) {
    read.reply(std::span<const uint8_t>(buffer.data(), *served));
  } else {
    read.reply(fail(std::move(served).error()));
  }
  if (failed_ && verdicts_[file].load() == failed && !failures_told_[file].exchange(true)) failed_(file);
}

Result<size_t> MountedFiles::serve(size_t file, FileState* state, uint64_t offset, std::span<uint8_t> out) {
  const FileEntry& entry = archive_.manifest().files[file];
  if (ending_.ended.load()) return fail(ArchiveError::interrupted());
  if (verdicts_[file].load() == failed) {
    return fail(ArchiveError("Reading " + std::string(entry.path()) + " failed before"));
  }
  if (Content kept = kept_content(file)) return copy_out(*kept, offset, out);
  if (state == nullptr || !state->stream) {
    decode_ahead(entry);
    // A file read whole is read on this thread alone: handing its few
    // blocks to other workers costs more than it saves. Its digest proves
    // every byte, which its blocks' CRC-32 would add nothing to.
    std::unique_ptr<FileReader> whole =
        FileReader::open(archive_, entry, cache_, {.threads = 1, .observer = &ending_});
    // The file system shows the recorded size: chunks that hold another
    // could hand out bytes up to it and never reach the digest's check.
    if (whole->size() != entry.size) {
      return fail(note_failure(file, ArchiveError("Size mismatch for " + std::string(entry.path()) + ": recorded " +
                                                  std::to_string(entry.size) + " bytes, its chunks hold " +
                                                  std::to_string(whole->size()))));
    }
    if (whole->size() <= WHOLE_READ_LIMIT) return read_whole(file, *whole, offset, out);
    PLOM_INVARIANT(state != nullptr, "a large file read by the caller");
    std::unique_ptr<FileReader> opened = FileReader::open(archive_, entry, cache_, options_, BlockChecksums::checked);
    std::lock_guard lock(mutex_);
    make_room_for_stream();
    ++streams_;
    state->stream = std::move(opened);
  }
  return read_streamed(file, *state->stream, offset, out);
}

std::optional<size_t> MountedFiles::block_of(uint64_t chunk_id) const {
  std::optional<size_t> chunk = archive_.find_chunk(chunk_id);
  if (!chunk) return std::nullopt;
  return archive_.find_block(archive_.manifest().chunks[*chunk].block_id);
}

void MountedFiles::decode_ahead(const FileEntry& entry) {
  if (entry.chunk_ids.empty()) return;
  std::optional<size_t> first = block_of(entry.chunk_ids.front());
  std::optional<size_t> last = block_of(entry.chunk_ids.span().back());
  if (!first || !last) return;
  std::lock_guard lock(mutex_);
  // In order: this file's blocks begin where the last one's ended, or just
  // after. Random reads leave the rest alone.
  const bool in_order = *first >= walk_at_ && *first <= walk_at_ + 1;
  walk_at_ = *last;
  if (!in_order) return;
  if (archive_.bytes().fetched()) follow_walk(*first);
  const Manifest& manifest = archive_.manifest();
  uint64_t bytes = 0;
  for (size_t block = *last + 1; block < manifest.blocks.size() && block <= *last + DECODE_AHEAD_BLOCKS; ++block) {
    bytes += manifest.blocks[block].raw_size;
    if (bytes > DECODE_AHEAD_LIMIT || decodes_ahead_ >= DECODE_AHEAD_BLOCKS) return;
    if (!shared_blocks_[block] || (block >= ahead_from_ && block < ahead_to_)) continue;  // or queued already
    try {
      group_.submit(task_done_, [this, block] {
        (void)cache_.get(archive_, block, CACHED_BLOCK_LIMIT);  // what fails is the reader's to tell
        {
          std::lock_guard done(mutex_);
          --decodes_ahead_;
        }
        task_done_.store(true, std::memory_order_release);
      });
    } catch (const std::bad_alloc&) {  // a hint: the reads decode it themselves
      return;
    }
    ++decodes_ahead_;
  }
  ahead_from_ = *last + 1;
  ahead_to_ = std::min(manifest.blocks.size(), *last + 1 + DECODE_AHEAD_BLOCKS);
}

void MountedFiles::follow_walk(size_t block) {
  if (walk_fetch_) {
    walk_fetch_->done_before({0, block});
    return;
  }
  const std::vector<BlockEntry>& blocks = archive_.manifest().blocks;
  std::vector<Need> needs;
  needs.reserve(blocks.size() - block);
  for (size_t next = block; next < blocks.size(); ++next) needs.push_back({recorded_block_bytes(blocks[next]), {0, next}});
  walk_fetch_ = archive_.bytes().fetch_ahead(needs);
}

Result<size_t> MountedFiles::read_whole(size_t file, FileReader& reader, uint64_t offset,
                                        std::span<uint8_t> out) {
  // A stream read from 0 to its end is checked against the digest: the
  // byte to spare asks for the end (and the check) even of an empty file.
  auto whole = std::make_shared<ByteBuffer>();
  whole->resize(size_t(reader.size()) + 1);
  size_t length = 0;
  for (;;) {
    Result<size_t> read = reader.read(std::span(whole->data() + length, whole->size() - length));
    if (!read) return fail(note_failure(file, std::move(read).error()));
    if (*read == 0) break;
    length += *read;
  }
  whole->resize(length);
  verdicts_[file].store(proved_content);
  keep_content(file, whole);
  return copy_out(*whole, offset, out);
}

size_t MountedFiles::copy_out(const ByteBuffer& content, uint64_t offset, std::span<uint8_t> out) {
  if (offset >= content.size()) return 0;
  const size_t count = size_t(std::min<uint64_t>(out.size(), content.size() - offset));
  std::memcpy(out.data(), content.data() + offset, count);
  return count;
}

MountedFiles::Content MountedFiles::kept_content(size_t file) {
  std::lock_guard lock(mutex_);
  auto found = kept_at_.find(file);
  if (found == kept_at_.end()) return nullptr;
  kept_.splice(kept_.begin(), kept_, found->second);
  return found->second->second;
}

void MountedFiles::keep_content(size_t file, Content content) {
  std::lock_guard lock(mutex_);
  if (kept_at_.contains(file)) return;
  kept_bytes_ += content->size();
  kept_.emplace_front(file, std::move(content));
  kept_at_.emplace(file, kept_.begin());
  // The oldest go; the one just kept stays, whatever its size.
  while (kept_bytes_ > KEPT_CONTENT_LIMIT && kept_.size() > 1) {
    kept_bytes_ -= kept_.back().second->size();
    kept_at_.erase(kept_.back().first);
    kept_.pop_back();
  }
}

Result<size_t> MountedFiles::read_streamed(size_t file, FileReader& stream, uint64_t offset,
                                           std::span<uint8_t> out) {
  if (verdicts_[file].load() == unchecked) {
    // A read that reaches the end hands out nothing before the digest
    // passed: the stream reads through to it first, from the start if it
    // is past it already. Back at the start, the check starts again.
    const bool reaches_end = out.size() >= stream.size() - std::min(offset, stream.size());
    if (offset < stream.position() && (offset == 0 || reaches_end)) stream.seek(0);
    if (offset > stream.position() && (reaches_end || offset - stream.position() <= CATCH_UP_LIMIT)) {
      while (stream.position() < offset) {
        // However far that is: a segment at a time, while the mount goes on.
        if (ending_.ended.load()) return fail(ArchiveError::interrupted());
        Result<std::span<const uint8_t>> skipped = stream.read_in_place(offset - stream.position());
        if (!skipped) return stream_failure(file, stream, std::move(skipped).error());
        if (skipped->empty()) break;
      }
    }
    if (offset == stream.position()) {
      Result<size_t> read = stream.read(out);
      if (!read) return stream_failure(file, stream, std::move(read).error());
      if (stream.position() == stream.size()) verdicts_[file].store(proved_content);
      return read;
    }
    if (stream.position() == stream.size()) verdicts_[file].store(proved_content);
  }
  Result<size_t> read = stream.read_at(offset, out);
  if (!read) return fail(note_failure(file, std::move(read).error()));
  return read;
}

ArchiveError MountedFiles::note_failure(size_t file, ArchiveError error) {
  if (error.kind() == ErrorKind::failure) verdicts_[file].store(failed);
  return error;
}

Result<size_t> MountedFiles::stream_failure(size_t file, FileReader& stream, ArchiveError error) {
  // A stream keeps its error until it moves; after a failed fetch a read
  // from the start checks it again.
  if (error.kind() == ErrorKind::unreadable) stream.seek(0);
  return fail(note_failure(file, std::move(error)));
}

void MountedFiles::make_room_for_stream() {
  if (streams_ < MAX_STREAMS) return;
  auto oldest = files_.end();
  for (auto at = files_.begin(); at != files_.end(); ++at) {
    const FileState& state = *at->second;
    if (state.stream && !state.running && (oldest == files_.end() || state.last_read < oldest->second->last_read)) {
      oldest = at;
    }
  }
  if (oldest == files_.end()) return;
  --streams_;
  files_.erase(oldest);
}

}  // namespace plom
