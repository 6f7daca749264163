#include "write/writer.h"

#include <algorithm>
#include <utility>

#include "format/utf8.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "write/block_compressor.h"
#include "write/pack.h"
#include "write/policy.h"

namespace plom {

// Why the archive is the same for every thread count: as in pack
// (write/plan.cpp), workers only make each block from its own bytes, and a
// large member's digest is fed in chunk order (LargeFileHash); every id is
// given on the calling thread, blocks are taken back in the order they were
// started, and members are taken in the order they are added.
//
// Small and large members may come in any order, and the open shared block
// may be written after blocks of large members added later than its
// members: so every chunk, a small member's too, takes its id when its
// block is written, and chunk ids ascend with the blocks that hold them.

Status check_member_path(std::string_view path) {
  auto refuse = [&](const char* reason) {
    return fail(ArchiveError("Invalid archive path " + std::string(path) + ": " + reason));
  };
  if (path.empty()) return refuse("it is empty");
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size());
  if (auto invalid = find_invalid_utf8(bytes)) {
    // Not the path itself: the message must be text.
    return fail(ArchiveError("Invalid archive path: it is not UTF-8 (" + *invalid + ")"));
  }
  if (path.find('\0') != std::string_view::npos) return refuse("it holds a NUL byte");
  if (platform::is_any_path_separator(path.front())) return refuse("it starts with a separator");
  if (platform::starts_with_drive_designator(path)) return refuse("it starts with a drive");
  // Split as readers split it before extracting, at either separator.
  for (std::string_view rest = path;;) {
    const bool last = std::none_of(rest.begin(), rest.end(), platform::is_any_path_separator);
    const std::string_view component = platform::take_first_component(rest, platform::is_any_path_separator);
    if (component.empty()) return refuse("it has an empty component");
    if (component == ".") return refuse("it has a '.' component");
    if (component == "..") return refuse("it has a '..' component");
    if (last) return {};
  }
}

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::create(const std::string& output, const RunOptions& options,
                                                             const PackSettings& settings) {
  PLOM_INVARIANT(settings.level >= MIN_BLOCK_LEVEL && settings.level <= MAX_BLOCK_LEVEL, "block level out of range");
  auto pending = platform::PendingOutput::create(output);
  if (!pending) return fail(ArchiveError::with_os_cause("creating " + output, pending.error()));
  std::unique_ptr<ArchiveWriter> writer(new ArchiveWriter(std::move(*pending), output, options, settings));
  if (auto written = start_archive(writer->out_); !written) return fail(ArchiveError::from_os(written.error()));
  return writer;
}

ArchiveWriter::ArchiveWriter(platform::PendingOutput pending, std::string output, const RunOptions& options,
                             const PackSettings& settings)
    : pending_(std::move(pending)),
      output_(std::move(output)),
      out_(pending_.take_file(), WRITE_BUFFER_SIZE),
      settings_(settings),
      // As pack's: with more than one thread the caller mostly waits and
      // writes, so every thread asked for gets a worker of its own.
      threads_(options.threads <= 1 ? 1 : options.threads + 1),
      pool_(options.pool),
      block_window_(options.threads <= 1 ? 1 : options.threads + 2),
      compressors_([level = settings.level] { return std::make_unique<BlockCompressor>(level); }),
      manifest_(manifest_settings(settings.level)),
      segments_(pool_, threads_, [this] { return keep_going(); }),
      sink_([this](BlockEntry& block, std::span<const uint8_t> payload) -> Status {
        block.offset = out_.position();
        if (auto written = write_framed(out_, payload); !written) return fail(ArchiveError::from_os(written.error()));
        return {};
      }),
      recorder_(sink_, manifest_, progress_),
      packer_(block_layout(settings.level, settings.dedup), settings.dedup),
      blocks_(pool_, threads_) {}

ArchiveWriter::~ArchiveWriter() = default;

bool ArchiveWriter::keep_going() { return observer_ == nullptr || observer_->keep_going(progress_); }

Status ArchiveWriter::checked(Status status) {
  if (!status) abandon_member();
  return status;
}

Status ArchiveWriter::take_path(std::string_view path) {
  if (failed_) return fail(ArchiveError("The writer stopped at an earlier failure"));
  if (finished_) return fail(ArchiveError("The writer is finished"));
  PLOM_INVARIANT(!streaming_, "a member added while another is streamed");
  PLOM_FORWARD_IF_ERROR(check_member_path(path));
  if (paths_.contains(path)) return fail(ArchiveError("Two members map to archive path " + std::string(path)));
  return {};
}

uint32_t ArchiveWriter::new_member(std::string_view path, const InputStatus& status) {
  PLOM_INVARIANT(members_.size() < UINT32_MAX, "more members than a manifest can hold");
  const uint32_t index = uint32_t(members_.size());
  Member& member = members_.emplace_back();
  member.path = std::string(path);
  paths_.insert(member.path);
  member.entry.file_id = index;
  set_status(member.entry, status);
  ++progress_.files_total;
  return index;
}

void ArchiveWriter::set_status(FileEntry& entry, const InputStatus& status) const {
  entry.has_metadata = settings_.metadata;
  entry.permissions = settings_.metadata ? status.mode : status.permissions;
  entry.mtime_ns = settings_.metadata ? status.mtime_ns : 0;
}

Status ArchiveWriter::add(std::string_view path, std::span<const uint8_t> bytes, const InputStatus& status) {
  PLOM_FORWARD_IF_ERROR(start_member(path, status));
  PLOM_FORWARD_IF_ERROR(append(bytes));
  return end_member();
}

Status ArchiveWriter::add_file(std::string_view path, const std::string& source) {
  PLOM_FORWARD_IF_ERROR(take_path(path));
  auto input = std::make_shared<InputFile>(InputFile{source, std::string(path), 0});
  // Opened once, for the size that bounds the read and the status; a file
  // that cannot be opened leaves the writer as it was.
  auto opened = open_input_file(*input, UINT64_MAX);
  PLOM_FORWARD_IF_ERROR(opened);
  // Small or large by the size it tells, as pack sorts the files it lists
  // (an empty one, or one of /proc, is small).
  input->listed_size = opened->size;
  const uint64_t limit = opened->read_limit;
  const uint32_t index = new_member(path, opened->status);
  progress_.bytes_total += opened->size;
  if (opened->size <= SMALL_FILE_LIMIT) {
    ByteBuffer bytes;
    auto read = opened->file.read_up_to(bytes, size_t(std::min(limit, SMALL_READ_LIMIT)));
    if (!read) return checked(fail(ArchiveError::with_os_cause("reading " + input->archive_path, read.error())));
    return checked(add_small(index, bytes.span()));
  }
  auto shared_input = std::make_shared<const OpenedInput>(std::move(*opened));
  auto hash = std::make_shared<LargeFileHash>();
  const uint64_t chunk_count = (limit + CHUNK_SIZE - 1) / CHUNK_SIZE;
  PLOM_FORWARD_IF_ERROR(checked(start_large(index, choose_codec(classify_file(path, limit)))));
  for (uint64_t k = 0; k < chunk_count; ++k) {
    const size_t length = size_t(std::min<uint64_t>(CHUNK_SIZE, limit - k * CHUNK_SIZE));
    PLOM_FORWARD_IF_ERROR(checked(add_chunk({input, shared_input, hash, index, k, length, k + 1 == chunk_count, 0, nullptr})));
  }
  return {};
}

Status ArchiveWriter::start_member(std::string_view path, const InputStatus& status) {
  PLOM_FORWARD_IF_ERROR(take_path(path));
  streaming_ = new_member(path, status);
  stream_bytes_.clear();
  stream_hash_.reset();
  stream_chunks_ = 0;
  return {};
}

Status ArchiveWriter::append(std::span<const uint8_t> bytes) {
  if (failed_) return fail(ArchiveError("The writer stopped at an earlier failure"));
  PLOM_INVARIANT(streaming_.has_value(), "bytes appended with no member started");
  progress_.bytes_total += bytes.size();
  while (!bytes.empty()) {
    if (!stream_hash_ && stream_bytes_.size() + bytes.size() > SMALL_FILE_LIMIT) {
      const FileClass file_class = classify_file(members_[*streaming_].path, stream_bytes_.size() + bytes.size());
      PLOM_FORWARD_IF_ERROR(checked(start_large(*streaming_, choose_codec(file_class))));
      stream_hash_ = std::make_shared<LargeFileHash>();
    }
    if (!stream_hash_) {
      stream_bytes_.append(bytes);
      return {};
    }
    // A full chunk waits for the next byte: only then is it known not to be
    // the last.
    if (stream_bytes_.size() == CHUNK_SIZE) PLOM_FORWARD_IF_ERROR(checked(submit_streamed_chunk(false)));
    const size_t taken = std::min<size_t>(bytes.size(), CHUNK_SIZE - stream_bytes_.size());
    stream_bytes_.append(bytes.first(taken));
    bytes = bytes.subspan(taken);
  }
  return {};
}

Status ArchiveWriter::end_member() {
  if (failed_) return fail(ArchiveError("The writer stopped at an earlier failure"));
  PLOM_INVARIANT(streaming_.has_value(), "a member ended with none started");
  const uint32_t index = *streaming_;
  Status ended = stream_hash_ ? submit_streamed_chunk(true) : add_small(index, stream_bytes_.span());
  streaming_.reset();
  stream_bytes_.clear();
  stream_hash_.reset();
  return checked(std::move(ended));
}

void ArchiveWriter::abandon_member() {
  streaming_.reset();
  stream_bytes_.clear();
  stream_hash_.reset();
  failed_ = true;
}

Status ArchiveWriter::submit_streamed_chunk(bool last) {
  auto given = std::make_shared<ByteBuffer>(std::move(stream_bytes_));
  stream_bytes_ = ByteBuffer();
  stream_bytes_.reserve(CHUNK_SIZE);
  const size_t length = given->size();
  ChunkRead chunk{.input = nullptr,
                  .opened = nullptr,
                  .hash = stream_hash_,
                  .large_index = *streaming_,
                  .chunk_index = stream_chunks_++,
                  .length = length,
                  .last_chunk = last,
                  .given = std::move(given)};
  return add_chunk(std::move(chunk));
}

Status ArchiveWriter::add_small(uint32_t index, std::span<const uint8_t> bytes) {
  Member& member = members_[index];
  const ContentKey key = content_key(bytes);
  member.entry.sha256 = key.digest;
  member.entry.size = bytes.size();
  // Small files ask for no codec; they are packed as one group.
  member.packing = {.requested_codec = std::nullopt, .group = 0};
  // Its chunk id is given once its shared block is written (write_shared_block).
  auto added = packer_.add_small_file(index, 0, bytes, key, settings_.dedup);
  if (added.copy) progress_.bytes_done += bytes.size();
  ++progress_.files_done;
  return start_block(std::move(added.closed));
}

Status ArchiveWriter::start_large(uint32_t index, Codec codec) {
  members_[index].packing = {.requested_codec = codec, .group = std::nullopt};
  large_ended_ = false;
  return start_block(packer_.start_large_file(codec));
}

Status ArchiveWriter::add_chunk(ChunkRead chunk) { return start_block(packer_.add_chunk(std::move(chunk))); }

Status ArchiveWriter::start_block(std::unique_ptr<BlockJob> job) {
  if (!job) return {};
  while (blocks_.size() >= block_window_) PLOM_FORWARD_IF_ERROR(write_oldest_block());
  blocks_.start(std::move(job), [this](BlockJob& block) {
    make_block(block, compressors_, settings_.dedup ? &chunk_copies_ : nullptr);
  });
  return {};
}

Status ArchiveWriter::write_oldest_block() {
  auto job = blocks_.take_oldest([this] { return keep_going(); });
  if (!job) return fail(ArchiveError::interrupted());
  if (job->error) return fail(std::move(*job->error));
  auto written = job->holds_chunks() ? write_chunks(*job) : write_shared_block(*job);
  packer_.recycle(std::move(job));
  PLOM_FORWARD_IF_ERROR(written);
  if (!keep_going()) return fail(ArchiveError::interrupted());
  return {};
}

Status ArchiveWriter::write_shared_block(BlockJob& job) {
  uint64_t block_id = UNASSIGNED_BLOCK;
  if (!job.chunks_only) {
    auto put = recorder_.put(job);
    PLOM_FORWARD_IF_ERROR(put);
    block_id = *put;
    shared_block_ids_.push_back(block_id);
  }
  for (ChunkEntry& chunk : job.pending_chunks) {
    chunk.id = chunks_++;
    members_[chunk.file_id].entry.chunk_ids = {chunk.id};
    // A copy's chunk names its earlier shared block by number.
    chunk.block_id = chunk.block_id == UNASSIGNED_BLOCK ? block_id : shared_block_ids_[chunk.block_id];
    manifest_.add_chunk(chunk);
  }
  return {};
}

// A member's chunks arrive one after another; it ends at its last chunk, or
// at the first that comes back short (a file that shrank: see make_block).
Status ArchiveWriter::write_chunks(BlockJob& job) {
  std::optional<uint64_t> block_id;
  uint64_t offset = 0;
  for (const ChunkRead& chunk : job.chunks) {
    FileEntry& entry = members_[chunk.large_index].entry;
    if (!large_ended_ && chunk.read != 0) {
      if (!block_id) {
        auto stored = recorder_.store_chunks(job, settings_.dedup ? &chunk_copies_ : nullptr);
        PLOM_FORWARD_IF_ERROR(stored);
        block_id = *stored;
      }
      const uint64_t chunk_id = chunks_++;
      manifest_.add_chunk({chunk_id, entry.file_id, offset, chunk.read, *block_id});
      entry.chunk_ids.push_back(chunk_id);
      entry.size += chunk.read;
      offset += chunk.read;
    }
    if (chunk.read < chunk.length) large_ended_ = true;
    if (chunk.last_chunk) {
      entry.sha256 = chunk.hash->finish();
      large_ended_ = false;
      ++progress_.files_done;
    }
  }
  return {};
}

Status ArchiveWriter::finish() {
  if (failed_) return fail(ArchiveError("The writer stopped at an earlier failure"));
  PLOM_INVARIANT(!streaming_, "finished while a member is streamed");
  PLOM_INVARIANT(!finished_, "finished twice");
  Status done = [&]() -> Status {
    PLOM_FORWARD_IF_ERROR(start_block(packer_.end_small_files()));
    PLOM_FORWARD_IF_ERROR(start_block(packer_.take_open_chunks()));
    while (!blocks_.empty()) PLOM_FORWARD_IF_ERROR(write_oldest_block());
    auto envelope = finish_manifest();
    PLOM_FORWARD_IF_ERROR(envelope);
    const uint64_t created = settings_.created.value_or(platform::unix_time_seconds());
    if (auto written = finish_archive(out_, *envelope, created); !written) {
      return fail(ArchiveError::from_os(written.error()));
    }
    if (auto committed = pending_.commit(out_.file()); !committed) {
      return fail(ArchiveError::with_os_cause("creating " + output_, committed.error()));
    }
    out_.close();
    return {};
  }();
  PLOM_FORWARD_IF_ERROR(checked(std::move(done)));
  finished_ = true;
  return {};
}

// The file table needs the string table before it, and so every path: the
// entries wait here until the end, as their paths do.
Result<ManifestEnvelope> ArchiveWriter::finish_manifest() {
  for (const Member& member : members_) manifest_.add_path(member.path);
  manifest_.end_paths();
  for (Member& member : members_) {
    member.entry.set_path(member.path);
    manifest_.add_file(member.entry, member.packing);
    PLOM_FORWARD_IF_ERROR(segments_.compress(manifest_));
  }
  if (settings_.metadata) {
    // The members alone: directories are those their paths pass through.
    const TreeMetadata tree;
    manifest_.finish(&tree);
  } else {
    manifest_.finish();
  }
  auto frames = segments_.finish(manifest_);
  PLOM_FORWARD_IF_ERROR(frames);
  return manifest_envelope(std::move(*frames), manifest_.body_size(), settings_.manifest_limit);
}

}  // namespace plom
