#include "write/plan.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "format/digest.h"
#include "platform/ordered_queue.h"
#include "platform/units.h"
#include "write/block_job.h"
#include "write/block_packer.h"
#include "write/block_recorder.h"
#include "write/reuse_pool.h"
#include "write/dedup.h"
#include "write/hard_links.h"
#include "write/manifest_segments.h"

namespace plom {
namespace {

// Why the archive is the same for every thread count, errors included:
// workers only compute what depends on their own input alone (a small
// file's bytes and digest, a chunk's bytes, a block's payload and CRC, each
// from a compression context reset per block), apart from a large file's
// digest, which they feed strictly in chunk order (LargeFileHash), and which
// tells each chunk in its turn whether the file ended before it.
// Everything else that depends on order happens on the calling thread,
// which takes finished work back in the order it was started, and that
// order is the sequential one: small reads in small-file order, blocks in
// block order. The calling thread forms the shared blocks from the bytes
// actually read, assigns every id and hands payloads to the sink. A failure
// found while planning (a read error, a file that cannot be opened) is not
// reported at once: it goes into the block queue in its sequential place and
// stops all further planning, so whatever a sequential run would have met
// first (an earlier block's write error, say) is still reported first.
//
// Memory per file stays small whatever the tree: no entry is kept once it
// is complete. Each file's entry goes into the manifest encoder as soon as
// its digest is known, each chunk's once its block is written; the body is
// compressed a segment at a time as it grows.
//
// Deduplication keeps results the same for every thread count: whether a
// file or chunk is a copy is decided on the calling thread, in order, against
// those taken before it (write/dedup.h). A worker that finds its chunk among
// those already taken skips compressing it; one that finds nothing
// compresses, and the calling thread may still find it a copy of a chunk
// taken between.

// A run of small files, read and hashed one after the other on a worker: a
// file of a few kilobytes costs little more to read than to hand between
// threads, so they travel in runs.
struct SmallReads {
  struct Read {
    ContentKey content;
    InputStatus status;
    bool later_name = false;  // a hard link of an earlier file: not read
  };
  std::vector<InputFile> inputs;  // copied out: the tree may grow meanwhile
  std::vector<bool> later_names;  // of the inputs
  size_t count = 0;                // of inputs in use
  ByteBuffer bytes;          // the files' bytes, back to back
  std::vector<Read> reads;   // one per file read, in order, up to the first failure
  std::optional<ArchiveError> error;  // what stopped the run at inputs[reads.size()]
  ByteBuffer scratch;
};

// A run ends after this many files or once their listed bytes reach this.
constexpr size_t SMALL_RUN_FILES = 64;
constexpr uint64_t SMALL_RUN_BYTES = 256 * KiB;

// Entries the calling thread walks at a time while reads are under way.
constexpr size_t WALK_STEP = 64;

void read_small_files(SmallReads& run) {
  for (size_t i = 0; i < run.count; ++i) {
    if (run.later_names[i]) {
      run.reads.push_back({ContentKey{}, InputStatus{}, true});
      continue;
    }
    auto status = read_small_input_file(run.inputs[i], run.scratch);
    if (!status) {
      run.error = std::move(status).error();
      return;
    }
    run.bytes.append(run.scratch.span());
    const ContentKey content = content_key(run.scratch.span());
    run.reads.push_back({content, *status});
  }
}

// A large file opened once, for the size that bounds its read; its chunks
// are then read by position from this one handle. Opening costs the path's
// lookup, tens of microseconds: with thousands of large files that kept the
// calling thread from its ordered work for a tenth of a second, so they are
// opened on the workers, a window ahead, and taken back in file order, each
// failure in its place.
struct LargeOpening {
  std::shared_ptr<const InputFile> input;
  std::shared_ptr<const OpenedInput> opened;
  std::optional<ArchiveError> error;
};

// Files of one kind take their ids in walk order, small files first, so the
// id of every file is known before any is read.
struct Partition {
  std::vector<uint32_t> small;
  std::vector<std::pair<uint32_t, FileClass>> large;
};

// Where the files come from: a tree collected before, or a walk that goes
// on while the first files are read.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // The next file's position in tree(); nothing at the end.
  virtual Result<std::optional<size_t>> next() = 0;
  // At the end: the checks that need every file.
  virtual Status finish() = 0;
  virtual const InputTree& tree() const = 0;
};

class CollectedTree final : public FileSource {
 public:
  explicit CollectedTree(const InputTree& tree) : tree_(tree) {}
  Result<std::optional<size_t>> next() override {
    if (next_ == tree_.size()) return std::optional<size_t>();
    return std::optional<size_t>(next_++);
  }
  Status finish() override { return {}; }
  const InputTree& tree() const override { return tree_; }

 private:
  const InputTree& tree_;
  size_t next_ = 0;
};

class WalkingTree final : public FileSource {
 public:
  explicit WalkingTree(InputCollector& collector) : collector_(collector) {}
  Result<std::optional<size_t>> next() override { return collector_.next(); }
  Status finish() override { return collector_.finish(); }
  const InputTree& tree() const override { return collector_.tree(); }

 private:
  InputCollector& collector_;
};

size_t varint_size(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The fewest body bytes the files' entries and chunks can take once the
// string table is written: every value its least, apart from the file ids,
// known already, and the permissions, which take two bytes.
uint64_t least_entries_size(const Partition& parts) {
  uint64_t size = 0;
  const uint64_t count = parts.small.size() + parts.large.size();
  for (uint64_t file_id = 0; file_id < count; ++file_id) {
    size += MIN_FILE_ENTRY_SIZE + varint_size(file_id);
    // A small file's one chunk id, and its chunk: id, file id, offset, length, block.
    if (file_id < parts.small.size()) size += 1 + 4 + varint_size(file_id);
  }
  return size;
}

// Walks the tree, reads and orders its files, cuts large files into chunks
// and hands each block to the sink in block order, the manifest growing as
// it goes. How files fill blocks is the packer's (write/block_packer.h).
class Assembler {
 public:
  Assembler(FileSource& source, const BlockSink& sink, const RunOptions& options, const PackSettings& settings)
      : source_(source),
        inputs_(source.tree()),
        settings_(settings),
        sink_(sink),
        observer_(options.observer),
        // One thread works strictly one item after the other, as a plain
        // loop would. With more, the calling thread mostly waits and writes,
        // so every thread asked for gets a worker of its own; about one
        // block of 1 MiB being made (raw and stored) per worker, and one made
        // (stored) per two workers, are in flight (start_block), and small
        // reads far enough ahead to keep them busy.
        threads_(options.threads <= 1 ? 1 : options.threads + 1),
        pool_(options.pool),
        making_window_(options.threads <= 1 ? 1 : options.threads + 2),
        block_window_(options.threads <= 1 ? 1 : options.threads + options.threads / 2 + 2),
        read_window_(options.threads <= 1 ? 1 : 2 * options.threads),
        packer_(block_layout(settings.level, settings.dedup, settings.random_access), settings.dedup || settings.metadata) {}

  // What the walk meets (its errors, repeated paths, a manifest too large)
  // is reported before any failure reading or writing, as if the whole tree
  // had been collected first: after such a failure the walk goes on to its
  // end, reading nothing more.
  Result<PackPlan> run() {
    auto planned = plan();
    if (!planned && planned.error().kind() != ErrorKind::interrupted) {
      PLOM_FORWARD_IF_ERROR(finish_walk());
    }
    return planned;
  }

 private:
  Result<PackPlan> plan() {
    auto planned = plan_small_files();
    if (planned) planned = finish_walk();
    if (planned && !planning_failed_) planned = plan_large_files();
    PLOM_FORWARD_IF_ERROR(planned);
    while (!blocks_.empty()) {
      auto written = write_oldest_block();
      PLOM_FORWARD_IF_ERROR(written);
    }
    const TreeRecords& records = inputs_.records();
    if (settings_.metadata) {
      const TreeMetadata tree{records.directories, records.links, std::move(hard_links_)};
      manifest_.finish(&tree);
    } else {
      manifest_.finish();
    }
    auto frames = segments_.finish(manifest_);
    PLOM_FORWARD_IF_ERROR(frames);
    auto envelope = manifest_envelope(std::move(*frames), manifest_.body_size(), settings_.manifest_limit);
    PLOM_FORWARD_IF_ERROR(envelope);
    return PackPlan{std::move(*envelope), {records.skipped_links, records.skipped_empty_directories}};
  }

  // Walks on to the next regular file and sorts it in: small files are
  // read as they are found, large ones once the walk has ended. False at the
  // end of the walk, or once it has failed (collection_error_).
  bool discover() {
    if (walk_ended_ || collection_error_) return false;
    auto found = source_.next();
    if (!found) {
      collection_error_ = std::move(found).error();
      return false;
    }
    if (!*found) {
      end_walk();
      return false;
    }
    const size_t position = **found;
    PLOM_INVARIANT(position <= UINT32_MAX, "more files than a manifest can hold");
    const uint64_t listed_size = inputs_.listed_size(position);
    const FileClass file_class = classify_file(inputs_.archive_path(position), listed_size);
    // Hard links are matched within a class, where file order is walk order.
    if (const FileIdentity* identity = inputs_.records().identity(inputs_.archive_path(position))) {
      if (file_class == FileClass::small) {
        small_names_.add(uint32_t(parts_.small.size()), *identity);
      } else {
        large_names_.add(uint32_t(parts_.large.size()), *identity);
      }
    }
    if (file_class == FileClass::small) {
      parts_.small.push_back(uint32_t(position));
      unread_small_bytes_ += listed_size;
      // Small files come first in the manifest, in walk order, so their
      // paths can take their places in the string table now.
      manifest_.add_path(inputs_.archive_path(position));
    } else {
      parts_.large.emplace_back(uint32_t(position), file_class);
    }
    ++progress_.files_total;
    progress_.bytes_total += listed_size;
    return true;
  }

  void end_walk() {
    walk_ended_ = true;
    if (auto finished = source_.finish(); !finished) {
      collection_error_ = std::move(finished).error();
      return;
    }
    for (const auto& large : parts_.large) manifest_.add_path(inputs_.archive_path(large.first));
    manifest_.end_paths();
    const uint64_t least = manifest_.leading_size() + least_entries_size(parts_);
    if (least > settings_.manifest_limit) {
      collection_error_ = too_many_files(inputs_.size(), least, settings_.manifest_limit);
    }
  }

  // Walks to the end, reading nothing; the walk's failure, if any.
  Status finish_walk() {
    while (discover()) {
    }
    if (collection_error_) return fail(*collection_error_);
    return {};
  }

  bool keep_going() { return observer_ == nullptr || observer_->keep_going(progress_); }
  std::function<bool()> keep_waiting() {
    return [this] { return keep_going(); };
  }

  // Planning stops at the first failure, which is reported in its turn.
  void fail_in_order(ArchiveError error) {
    planning_failed_ = true;
    auto job = std::make_unique<BlockJob>();
    job->error = std::move(error);
    blocks_.start(std::move(job), [](BlockJob&) {});
  }

  // Starts making `job`, if there is one.
  // Blocks in flight: at most making_window_ still being made, each holding
  // its raw bytes and its payload, and block_window_ in all, those made
  // holding their payload alone (make_block hands the raw buffer back). The
  // blocks after a slow one (a large file's chunk waiting for its turn at
  // the digest, a block that compresses slowly) go on being made while it
  // is, where a window of one kind left the workers idle behind it.
  Status start_block(std::unique_ptr<BlockJob> job) {
    if (!job) return {};
    while (blocks_.size() >= block_window_ || blocks_.unfinished() >= making_window_) {
      if (blocks_.size() >= block_window_ || blocks_.oldest_done()) {
        auto written = write_oldest_block();
        PLOM_FORWARD_IF_ERROR(written);
      } else if (!blocks_.wait_for_oldest_unfinished(keep_waiting())) {
        return fail(ArchiveError::interrupted());
      }
    }
    blocks_.start(std::move(job), [this](BlockJob& block) {
      make_block(block, compressors_, settings_.dedup ? &chunk_copies_ : nullptr, &packer_.spare_raw());
    });
    return {};
  }

  // A failure reading the small files is queued, not returned: see the top.
  Status plan_small_files() {
    size_t next = 0;
    for (;;) {
      if (collection_error_) return fail(*collection_error_);
      while (reads_.size() < read_window_) {
        // Walks on until a run's worth of small files waits, or to the end.
        while (parts_.small.size() - next < SMALL_RUN_FILES && unread_small_bytes_ < SMALL_RUN_BYTES &&
               discover()) {
        }
        if (next == parts_.small.size()) break;
        auto run = spare_reads_.take();
        run->count = 0;
        for (uint64_t listed = 0; next < parts_.small.size() && run->count < SMALL_RUN_FILES &&
                                  listed < SMALL_RUN_BYTES;
             ++next) {
          const uint32_t position = parts_.small[next];
          listed += inputs_.listed_size(position);
          unread_small_bytes_ -= inputs_.listed_size(position);
          if (run->inputs.size() == run->count) {
            run->inputs.emplace_back();
            run->later_names.push_back(false);
          }
          run->later_names[run->count] = small_names_.first_of(uint32_t(next)).has_value();
          run->inputs[run->count++] = inputs_.file(position);
        }
        reads_.start(std::move(run), read_small_files);
      }
      if (reads_.empty()) break;
      // Rather than wait for a read, walk on: the files found wait their turn.
      if (!walk_ended_ && !reads_.oldest_done()) {
        for (size_t found = 0; found < WALK_STEP && discover(); ++found) {
        }
        continue;
      }
      // Keep the writer going while reads finish.
      while (!blocks_.empty() && blocks_.oldest_done()) {
        auto written = write_oldest_block();
        PLOM_FORWARD_IF_ERROR(written);
      }
      auto run = reads_.take_oldest(keep_waiting());
      if (!run) return fail(ArchiveError::interrupted());
      size_t offset = 0;
      for (SmallReads::Read& read : run->reads) {
        auto added = add_small_file(run->bytes.span().subspan(offset, read.content.length), read);
        PLOM_FORWARD_IF_ERROR(added);
        if (planning_failed_) return {};
        offset += read.content.length;
      }
      if (run->error) {
        fail_in_order(std::move(*run->error));
        return {};
      }
      run->bytes.clear();
      run->reads.clear();
      spare_reads_.give_back(std::move(run));
    }
    return start_block(packer_.end_small_files());
  }

  void set_status(FileEntry& entry, const InputStatus& status) const {
    entry.has_metadata = settings_.metadata;
    entry.permissions = settings_.metadata ? status.mode : status.permissions;
    entry.mtime_ns = settings_.metadata ? status.mtime_ns : 0;
  }

  // A failure to read is queued (fail_in_order), not returned.
  Status add_small_file(std::span<const uint8_t> bytes, const SmallReads::Read& read) {
    if (read.later_name) return add_later_small_name();
    const uint32_t index = uint32_t(files_);
    file_.sha256 = read.content.digest;
    file_.size = bytes.size();
    set_status(file_, read.status);
    PLOM_FORWARD_IF_ERROR(add_small_entry(bytes, settings_.dedup || small_names_.has(index)));
    small_names_.made(index, file_);
    return {};
  }

  // file_ as it stands, with the next id and chunk: its bytes, or with
  // `looked_up` an earlier copy's where readers can afford it.
  Status add_small_entry(std::span<const uint8_t> bytes, bool looked_up) {
    file_.file_id = files_++;
    const uint64_t chunk_id = chunks_++;
    file_.chunk_ids = {chunk_id};
    // Small files ask for no codec; they are packed as one group.
    manifest_.add_file(file_, {.requested_codec = std::nullopt, .group = 0});
    PLOM_FORWARD_IF_ERROR(segments_.compress(manifest_));
    auto added = packer_.add_small_file(file_.file_id, chunk_id, bytes, {file_.sha256, file_.size}, looked_up);
    if (added.copy) progress_.bytes_done += file_.size;
    return start_block(std::move(added.closed));
  }

  // A later name of a small file points at its first's bytes. Where readers
  // cannot afford the way back it is read after all, and stored again; it
  // stays a hard link only if it still holds what the first did.
  Status add_later_small_name() {
    const uint32_t index = uint32_t(files_);
    const uint32_t first = *small_names_.first_of(index);
    file_ = small_names_.made_of(first).entry;
    if (!packer_.has_earlier_copy({file_.sha256, file_.size})) {
      auto status = read_small_input_file(inputs_.file(parts_.small[index]), later_bytes_);
      if (!status) {
        fail_in_order(std::move(status).error());
        return {};
      }
      const ContentKey content = content_key(later_bytes_.span());
      const bool same = content == ContentKey{file_.sha256, file_.size};
      file_.sha256 = content.digest;
      file_.size = content.length;
      set_status(file_, *status);
      PLOM_FORWARD_IF_ERROR(add_small_entry(later_bytes_.span(), true));
      if (same) hard_links_.push_back({index, first});
      return {};
    }
    PLOM_FORWARD_IF_ERROR(add_small_entry({}, true));
    hard_links_.push_back({index, first});
    return {};
  }

  // Starts opening the large files up to the window's end, later names
  // left out (they are read nowhere).
  void open_large_files_ahead() {
    while (openings_.size() < read_window_ && next_to_open_ < parts_.large.size()) {
      const size_t index = next_to_open_++;
      if (large_names_.first_of(uint32_t(index))) continue;
      auto opening = std::make_unique<LargeOpening>();
      opening->input = std::make_shared<const InputFile>(inputs_.file(parts_.large[index].first));
      openings_.start(std::move(opening), [](LargeOpening& job) {
        auto opened = open_input_file(*job.input, UINT64_MAX);
        if (opened) {
          job.opened = std::make_shared<const OpenedInput>(std::move(*opened));
        } else {
          job.error = std::move(opened).error();
        }
      });
    }
  }

  Status plan_large_files() {
    for (size_t index = 0; index < parts_.large.size(); ++index) {
      if (auto first = large_names_.first_of(uint32_t(index))) {
        // Its turn comes after every earlier file's chunks.
        PLOM_FORWARD_IF_ERROR(start_block(packer_.take_open_chunks()));
        auto job = std::make_unique<BlockJob>();
        job->later_name = BlockJob::LaterName{uint32_t(index), *first};
        PLOM_FORWARD_IF_ERROR(start_block(std::move(job)));
        continue;
      }
      const FileClass file_class = parts_.large[index].second;
      open_large_files_ahead();
      // An opening is short: the observer is not asked meanwhile, so that
      // one thread opens the file just where a plain loop would.
      auto opening = openings_.take_oldest({});
      if (opening->error) {
        // The chunks planned before come first, as they would in one loop.
        PLOM_FORWARD_IF_ERROR(start_block(packer_.take_open_chunks()));
        fail_in_order(std::move(*opening->error));
        return {};
      }
      const std::shared_ptr<const InputFile> input = std::move(opening->input);
      const std::shared_ptr<const OpenedInput> shared_input = std::move(opening->opened);
      auto hash = std::make_shared<LargeFileHash>();
      const uint64_t limit = shared_input->read_limit;
      const uint64_t chunk_count = std::max<uint64_t>(1, (limit + CHUNK_SIZE - 1) / CHUNK_SIZE);
      PLOM_FORWARD_IF_ERROR(start_block(
          packer_.start_large_file(choose_codec(file_class), large_names_.has_later_names(uint32_t(index)))));
      for (uint64_t k = 0; k < chunk_count; ++k) {
        const size_t length = size_t(std::min<uint64_t>(CHUNK_SIZE, limit - k * CHUNK_SIZE));
        PLOM_FORWARD_IF_ERROR(
            start_block(packer_.add_chunk({input, shared_input, hash, index, k, length, k + 1 == chunk_count, 0, nullptr})));
      }
    }
    return start_block(packer_.take_open_chunks());
  }

  Status write_oldest_block() {
    auto job = blocks_.take_oldest(keep_waiting());
    if (!job) return fail(ArchiveError::interrupted());
    if (job->error) return fail(std::move(*job->error));
    auto written = job->later_name     ? write_later_large_name(*job->later_name)
                   : job->holds_chunks() ? write_chunks(*job)
                                         : write_shared_block(*job);
    packer_.recycle(std::move(job));
    PLOM_FORWARD_IF_ERROR(written);
    if (!keep_going()) return fail(ArchiveError::interrupted());
    return {};
  }

  Status write_shared_block(BlockJob& job) {
    uint64_t block_id = UNASSIGNED_BLOCK;
    if (!job.chunks_only) {
      auto put = recorder_.put(job);
      PLOM_FORWARD_IF_ERROR(put);
      block_id = *put;
    }
    for (ChunkEntry& chunk : job.pending_chunks) {
      if (chunk.block_id == UNASSIGNED_BLOCK) chunk.block_id = block_id;
      manifest_.add_chunk(chunk);
    }
    progress_.files_done += job.pending_chunks.size();
    return {};
  }

  // The chunks of large files arrive one after another, in file order. A
  // file ends at its last chunk, or at the first that comes back short: the
  // file shrank, and what later chunks read is not part of it (nor of the
  // block: see make_block).
  Status write_chunks(BlockJob& job) {
    std::optional<uint64_t> block_id;
    uint64_t offset = 0;
    for (const ChunkRead& chunk : job.chunks) {
      if (chunk.chunk_index == 0) {
        large_ = FileEntry{};
        large_.file_id = parts_.small.size() + chunk.large_index;
        set_status(large_, chunk.opened->status);
        large_packing_ = {.requested_codec = job.requested_codec, .group = std::nullopt};
        large_.size = 0;
        large_ended_ = false;
        large_chunks_.clear();
      }
      if (!large_ended_ && chunk.read != 0) {
        if (!block_id) {
          auto stored = recorder_.store_chunks(job, settings_.dedup ? &chunk_copies_ : nullptr);
          PLOM_FORWARD_IF_ERROR(stored);
          block_id = *stored;
        }
        const uint64_t chunk_id = chunks_++;
        const ChunkEntry entry{chunk_id, large_.file_id, offset, chunk.read, *block_id};
        manifest_.add_chunk(entry);
        if (large_names_.has_later_names(uint32_t(chunk.large_index))) large_chunks_.push_back(entry);
        large_.chunk_ids.push_back(chunk_id);
        large_.size += chunk.read;
        offset += chunk.read;
      }
      if (chunk.read < chunk.length) large_ended_ = true;
      if (chunk.last_chunk) {
        large_.sha256 = chunk.hash->finish();
        large_names_.made(uint32_t(chunk.large_index), large_, std::move(large_chunks_));
        manifest_.add_file(large_, large_packing_);
        PLOM_FORWARD_IF_ERROR(segments_.compress(manifest_));
        ++progress_.files_done;
      }
    }
    return {};
  }

  // A later name of a large file: chunks of its own at its first's bytes.
  Status write_later_large_name(const BlockJob::LaterName& name) {
    const HardLinkNames::Made& first = large_names_.made_of(name.first);
    large_ = first.entry;
    large_.file_id = parts_.small.size() + name.index;
    large_.chunk_ids = {};
    for (const ChunkEntry& chunk : first.chunks) {
      const uint64_t chunk_id = chunks_++;
      manifest_.add_chunk({chunk_id, large_.file_id, chunk.offset, chunk.length, chunk.block_id});
      large_.chunk_ids.push_back(chunk_id);
    }
    manifest_.add_file(large_);
    PLOM_FORWARD_IF_ERROR(segments_.compress(manifest_));
    hard_links_.push_back({large_.file_id, parts_.small.size() + name.first});
    ++progress_.files_done;
    progress_.bytes_done += large_.size;
    return {};
  }

  FileSource& source_;
  const InputTree& inputs_;  // grows while the walk goes on
  const PackSettings& settings_;
  const BlockSink& sink_;
  ProgressObserver* observer_;
  Progress progress_;
  const unsigned threads_;
  platform::WorkerPool* const pool_;
  // Declared before the queues, and so destroyed after them: a queue waits
  // for its running jobs, which use them.
  ReusePool<BlockCompressor> compressors_{
      [level = settings_.level] { return std::make_unique<BlockCompressor>(level); }};
  ChunkCopies chunk_copies_;
  const size_t making_window_;
  const size_t block_window_;
  const size_t read_window_;
  Partition parts_;
  bool walk_ended_ = false;
  std::optional<ArchiveError> collection_error_;
  uint64_t unread_small_bytes_ = 0;  // listed, of small files found and not yet read

  ManifestEncoder manifest_{manifest_settings(settings_.level)};
  ManifestSegments segments_{pool_, threads_, keep_waiting()};
  BlockRecorder recorder_{sink_, manifest_, progress_};
  BlockPacker packer_;
  uint64_t files_ = 0;        // ids given so far
  uint64_t chunks_ = 0;
  FileEntry file_;            // the small file being added, reused
  bool planning_failed_ = false;
  FileEntry large_;           // the large file being written
  FilePacking large_packing_;
  bool large_ended_ = false;
  std::vector<ChunkEntry> large_chunks_;  // its chunks, when later names take them
  // With metadata: hard links among small files and among large ones, and
  // those recorded so far, in file order.
  HardLinkNames small_names_;
  HardLinkNames large_names_;
  std::vector<HardLink> hard_links_;
  ByteBuffer later_bytes_;    // a later name read after all
  ReusePool<SmallReads> spare_reads_;
  platform::OrderedQueue<SmallReads> reads_{pool_, threads_};
  size_t next_to_open_ = 0;  // of the large files
  platform::OrderedQueue<LargeOpening> openings_{pool_, threads_};
  platform::OrderedQueue<BlockJob> blocks_{pool_, threads_};
};

}  // namespace

Result<PackPlan> build_pack_plan(const InputTree& inputs, const BlockSink& sink, const RunOptions& options,
                                 const PackSettings& settings) {
  CollectedTree source(inputs);
  Assembler assembler(source, sink, options, settings);
  return assembler.run();
}

Result<PackPlan> build_pack_plan(InputCollector& inputs, const BlockSink& sink, const RunOptions& options,
                                 const PackSettings& settings) {
  WalkingTree source(inputs);
  Assembler assembler(source, sink, options, settings);
  return assembler.run();
}

}  // namespace plom
