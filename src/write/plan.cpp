#include "write/plan.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "format/digest.h"
#include "platform/ordered_queue.h"
#include "platform/units.h"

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
// those taken before it. A worker that finds its chunk's digest among those
// already taken skips compressing it; one that finds nothing compresses,
// and the calling thread may still find it a copy of a chunk taken between.

// A run of small files, read and hashed one after the other on a worker: a
// file of a few kilobytes costs little more to read than to hand between
// threads, so they travel in runs.
struct SmallReads {
  struct Read {
    size_t size = 0;
    std::string sha256;
    uint64_t permissions = PLAIN_PERMISSIONS;
  };
  std::vector<InputFile> inputs;  // copied out: the tree may grow meanwhile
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

struct BlockJob;

// The SHA-256 of one large file, computed on the workers one chunk after
// the other: each chunk's worker waits for its turn after reading. Chunks
// start in order on a first-in, first-out pool, so the chunk whose turn it
// is has always started and never waits on a later one. Hashing stops at
// the first chunk that comes back short, as the file itself does (see
// write_chunks).
class LargeFileHash {
 public:
  // Feeds chunk `chunk_index`, which read `bytes` of the `length` asked for
  // (nothing of a chunk whose read `failed`), in its turn. Whether the
  // chunk is part of the file: no earlier one came back short, nor failed.
  bool hash_chunk(uint64_t chunk_index, std::span<const uint8_t> bytes, uint64_t length, bool failed);
  // The digest, once every chunk has had its turn.
  Sha256 finish() { return hasher_.finish(); }

 private:
  std::mutex mutex_;
  std::condition_variable turn_passed_;
  uint64_t turn_ = 0;   // the chunk to hash next
  bool ended_ = false;  // a chunk came back short
  Sha256Hasher hasher_;
};

// A chunk of a large file to read: which file, and the range.
struct ChunkRead {
  std::shared_ptr<const InputFile> input;
  std::shared_ptr<const OpenedInput> opened;
  std::shared_ptr<LargeFileHash> hash;
  size_t large_index = 0;
  uint64_t chunk_index = 0;
  size_t length = 0;
  bool last_chunk = false;
  size_t read = 0;  // bytes of it in the block: none past the file's end
};

// One block: a shared block of small files, filled by the calling thread, or
// chunks of large files, read on a worker; compressed on a worker. Or a
// failure waiting for its turn to be reported.
struct BlockJob {
  Codec requested_codec = Codec::zstd;
  ByteBuffer raw;
  // A shared block: the chunks it holds, waiting for its id.
  std::vector<ChunkEntry> pending_chunks;
  // A shared block holding no bytes of its own, only chunks that point at
  // earlier blocks: it makes no block, and is there to keep chunk order.
  bool chunks_only = false;
  // Chunks of large files, back to back in the block in this order: one,
  // unless chunks share blocks.
  std::vector<ChunkRead> chunks;
  uint64_t chunks_length = 0;  // of the chunks as planned
  // The result. With deduplication, a chunk's digest, and the block of an
  // earlier equal chunk if the worker found one.
  std::optional<Sha256> digest;
  std::optional<uint64_t> copy_of;
  ByteBuffer payload;
  Codec codec = Codec::store;
  uint32_t crc = 0;
  std::optional<ArchiveError> error;

  bool holds_chunks() const { return !chunks.empty(); }
};

// A segment of the manifest body, compressed on a worker into one frame.
struct SegmentJob {
  std::string raw;
  bool leading = false;  // of the part up to the file count
  std::string frame;
  std::optional<ArchiveError> error;
};

// Segments compressed at once at most: each holds a level-9 context of some
// megabytes on its worker.
constexpr size_t SEGMENT_WINDOW = 2;

// The decoding a reader that extracts the small files in manifest order
// pays, as readers charge it: each entry pays for the block it reads when
// the entry before read another. A small copy stored as a reference to an
// old block sends the reader there and back, a block or two decoded for
// a few kilobytes; references are taken only while that decoding stays
// within one and a half times the bytes written so far plus READER_SLACK,
// well inside what readers allow (twice the bytes written and 64 MiB), so
// that a deduplicated archive reads back within their bounds.
class ReaderModel {
 public:
  static constexpr uint64_t READER_SLACK = 32 * MiB;
  static constexpr uint64_t NOWHERE = UINT64_MAX;

  // Shared blocks close at `close_at`.
  explicit ReaderModel(uint64_t close_at) : open_block_bound_(close_at + SMALL_READ_LIMIT) {}

  uint64_t written = 0;

  // Whether the next entry may read `block` (a shared block's number) while
  // `open` is being filled, the way back to it included. The open block's
  // size is not known yet: it counts at its most.
  bool can_visit(uint64_t block, uint64_t open, std::span<const uint64_t> closed_sizes) const {
    uint64_t cost = charged_ + open_entries_ * open_block_bound_;
    if (block != current_) cost += block < closed_sizes.size() ? closed_sizes[block] : open_block_bound_;
    if (block != open) cost += open_block_bound_;
    return cost <= written + written / 2 + READER_SLACK;
  }
  void visit(uint64_t block, uint64_t open, std::span<const uint64_t> closed_sizes) {
    if (block != current_) {
      if (block == open) {
        ++open_entries_;
      } else {
        charged_ += closed_sizes[block];
      }
    }
    current_ = block;
  }
  uint64_t current() const { return current_; }
  // The open block closed at `size` bytes: what entering it cost is known.
  void closed(uint64_t size) {
    charged_ += open_entries_ * size;
    open_entries_ = 0;
  }

 private:
  // What the open block may come to: the close threshold and one more file.
  uint64_t open_block_bound_;
  uint64_t charged_ = 0;
  uint64_t open_entries_ = 0;      // times the reader comes into the open block
  uint64_t current_ = NOWHERE;  // the block the last entry read
};

// Compression contexts for the workers: one per job at a time, reused.
template <typename Compressor>
class CompressorPool {
 public:
  explicit CompressorPool(std::function<std::unique_ptr<Compressor>()> make) : make_(std::move(make)) {}
  std::unique_ptr<Compressor> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto compressor = std::move(free_.back());
        free_.pop_back();
        return compressor;
      }
    }
    return make_();
  }
  void give_back(std::unique_ptr<Compressor> compressor) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(compressor));
  }

 private:
  std::function<std::unique_ptr<Compressor>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Compressor>> free_;
};

// Large-file chunks already stored, by length and SHA-256: filled by the
// calling thread in chunk order, looked at by the workers too.
class ChunkCopies {
 public:
  static std::string key(uint64_t length, const Sha256& digest) {
    std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
    key.append(reinterpret_cast<const char*>(&length), sizeof length);
    return key;
  }
  std::optional<uint64_t> find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = blocks_.find(key);
    if (found == blocks_.end()) return std::nullopt;
    return found->second;
  }
  void add(std::string key, uint64_t block_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.emplace(std::move(key), block_id);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, uint64_t> blocks_;
};

void read_small_files(SmallReads& run) {
  for (size_t i = 0; i < run.count; ++i) {
    auto permissions = read_small_input_file(run.inputs[i], run.scratch);
    if (!permissions) {
      run.error = std::move(permissions).error();
      return;
    }
    run.bytes.append(run.scratch.span());
    run.reads.push_back({run.scratch.size(), sha256_hex(run.scratch.span()), *permissions});
  }
}

bool LargeFileHash::hash_chunk(uint64_t chunk_index, std::span<const uint8_t> bytes, uint64_t length,
                               bool failed) {
  std::unique_lock<std::mutex> lock(mutex_);
  turn_passed_.wait(lock, [&] { return turn_ == chunk_index; });
  // The turn passes on however this ends, or every later chunk would wait.
  struct PassTurn {
    LargeFileHash& hash;
    ~PassTurn() {
      ++hash.turn_;
      hash.turn_passed_.notify_all();
    }
  } pass_turn{*this};
  if (ended_ || failed) {
    ended_ = true;
    return false;
  }
  hasher_.update(bytes);
  if (bytes.size() < length) ended_ = true;
  return true;
}

void make_block(BlockJob& job, CompressorPool<BlockCompressor>& compressors, ChunkCopies* copies) {
  if (job.error || job.chunks_only) return;  // nothing to make; only to take in its turn
  if (job.holds_chunks()) {
    job.raw.clear();
    // Every chunk takes its turn at its file's digest, even past a failure,
    // or later chunks of the file would wait for it.
    for (ChunkRead& chunk : job.chunks) {
      const size_t start = job.raw.size();
      if (!job.error) {
        auto read = read_input_range(*chunk.input, *chunk.opened, chunk.chunk_index * CHUNK_SIZE, chunk.length,
                                     job.raw);
        if (!read) job.error = std::move(read).error();
      }
      const auto bytes = job.raw.span().subspan(start);
      // What a file that ended early reads further is not part of it.
      if (!chunk.hash->hash_chunk(chunk.chunk_index, bytes, chunk.length, job.error.has_value())) {
        job.raw.resize(start);
      }
      chunk.read = job.raw.size() - start;
    }
    if (job.error) return;
    // Chunks that read nothing make no block.
    if (job.raw.empty()) return;
    if (copies != nullptr) {
      job.digest = sha256(job.raw.span());
      job.copy_of = copies->find(ChunkCopies::key(job.raw.size(), *job.digest));
      if (job.copy_of) return;
    }
  }
  auto compressor = compressors.take();
  auto codec = compressor->compress_block(job.raw.span(), job.requested_codec, job.payload);
  compressors.give_back(std::move(compressor));
  if (!codec) {
    job.error = std::move(codec).error();
    return;
  }
  job.codec = *codec;
  job.crc = crc32(job.payload.span());
}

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
        // so every thread asked for gets a worker of its own; a few blocks
        // of about 1 MiB (raw and stored) are in flight per worker, and small
        // reads far enough ahead to keep them busy.
        threads_(options.threads <= 1 ? 1 : options.threads + 1),
        pool_(options.pool),
        block_window_(options.threads <= 1 ? 1 : options.threads + 2),
        read_window_(options.threads <= 1 ? 1 : 2 * options.threads),
        layout_(block_layout(settings.level, settings.dedup)) {}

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
    manifest_.finish();
    PLOM_FORWARD_IF_ERROR(compress_segments(true));
    while (!segments_.empty()) {
      PLOM_FORWARD_IF_ERROR(take_oldest_segment());
    }
    frames_.insert(frames_.begin(), std::make_move_iterator(leading_frames_.begin()),
                   std::make_move_iterator(leading_frames_.end()));
    auto envelope = manifest_envelope(std::move(frames_), manifest_.body_size(), settings_.manifest_limit);
    PLOM_FORWARD_IF_ERROR(envelope);
    return PackPlan{std::move(*envelope)};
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

  template <typename Job>
  static std::unique_ptr<Job> reuse(std::vector<std::unique_ptr<Job>>& spare) {
    if (spare.empty()) return std::make_unique<Job>();
    auto job = std::move(spare.back());
    spare.pop_back();
    return job;
  }

  // Planning stops at the first failure, which is reported in its turn.
  void fail_in_order(ArchiveError error) {
    planning_failed_ = true;
    auto job = reuse(spare_blocks_);
    job->error = std::move(error);
    blocks_.start(std::move(job), [](BlockJob&) {});
  }

  Status start_block(std::unique_ptr<BlockJob> job) {
    while (blocks_.size() >= block_window_) {
      auto written = write_oldest_block();
      PLOM_FORWARD_IF_ERROR(written);
    }
    blocks_.start(std::move(job), [this](BlockJob& block) {
      make_block(block, compressors_, settings_.dedup ? &chunk_copies_ : nullptr);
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
        auto run = reuse(spare_reads_);
        run->count = 0;
        for (uint64_t listed = 0; next < parts_.small.size() && run->count < SMALL_RUN_FILES &&
                                  listed < SMALL_RUN_BYTES;
             ++next) {
          const uint32_t position = parts_.small[next];
          listed += inputs_.listed_size(position);
          unread_small_bytes_ -= inputs_.listed_size(position);
          if (run->inputs.size() == run->count) run->inputs.emplace_back();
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
      for (size_t i = 0; i < run->reads.size(); ++i) {
        SmallReads::Read& read = run->reads[i];
        auto added = add_small_file(run->bytes.span().subspan(offset, read.size), read);
        PLOM_FORWARD_IF_ERROR(added);
        offset += read.size;
      }
      if (run->error) {
        fail_in_order(std::move(*run->error));
        return {};
      }
      run->bytes.clear();
      run->reads.clear();
      spare_reads_.push_back(std::move(run));
    }
    // Closed whenever chunks are pending, even with nothing in the buffer
    // (every file since the last close was empty): those chunks still need a
    // block that readers can resolve.
    if (shared_ && !shared_->pending_chunks.empty()) return close_shared_block();
    return {};
  }

  Status add_small_file(std::span<const uint8_t> bytes, SmallReads::Read& read) {
    if (!shared_) {
      shared_ = reuse(spare_blocks_);
      shared_->requested_codec = Codec::zstd;
    }
    file_.sha256 = std::move(read.sha256);
    file_.size = bytes.size();
    file_.file_id = files_++;
    file_.permissions = read.permissions;
    file_.requested_codec.reset();
    file_.group = 0;
    const uint64_t chunk_id = chunks_++;
    file_.chunk_ids.assign(1, chunk_id);
    PLOM_FORWARD_IF_ERROR(manifest_.add_file(file_));
    PLOM_FORWARD_IF_ERROR(compress_segments());
    const uint64_t open_block = shared_blocks_closed_;
    reader_.written += bytes.size();
    if (settings_.dedup) {
      // An empty file's chunk lies in whatever block the reader is in
      // already; a copy's in the block of an earlier copy, while readers
      // can afford going there.
      std::optional<SmallCopy> earlier;
      if (bytes.empty()) {
        if (reader_.current() != ReaderModel::NOWHERE) earlier = SmallCopy{reader_.current(), 0, 0};
      } else {
        std::string key = file_.sha256 + std::to_string(bytes.size());
        const SmallCopy here{open_block, shared_->raw.size(), bytes.size()};
        auto [copy, first] = small_copies_.try_emplace(std::move(key), here);
        if (!first && reader_.can_visit(copy->second.shared_block, open_block, shared_raw_sizes_)) {
          earlier = copy->second;
        } else {
          copy->second = here;  // stored again: later copies look here, nearer
        }
      }
      if (earlier) {
        reader_.visit(earlier->shared_block, open_block, shared_raw_sizes_);
        // Chunks go to the manifest in id order, so this one waits with the
        // open block's, its block id set if that block is closed already.
        const uint64_t block_id = earlier->shared_block < open_block ? earlier->shared_block : UNASSIGNED_BLOCK;
        shared_->pending_chunks.push_back({chunk_id, file_.file_id, earlier->offset, earlier->length, block_id});
        progress_.bytes_done += bytes.size();
        return {};
      }
    }
    reader_.visit(open_block, open_block, shared_raw_sizes_);
    shared_->pending_chunks.push_back({chunk_id, file_.file_id, shared_->raw.size(), bytes.size(), UNASSIGNED_BLOCK});
    shared_->raw.append(bytes);
    if (shared_->raw.size() >= layout_.close_at) return close_shared_block();
    return {};
  }

  // A block that holds only chunks pointing at closed blocks makes no block
  // (nor takes a shared block's place); its chunks still go in order.
  Status close_shared_block() {
    shared_->chunks_only = shared_->raw.empty() &&
                           std::all_of(shared_->pending_chunks.begin(), shared_->pending_chunks.end(),
                                       [](const ChunkEntry& chunk) { return chunk.block_id != UNASSIGNED_BLOCK; });
    if (!shared_->chunks_only) {
      ++shared_blocks_closed_;
      shared_raw_sizes_.push_back(shared_->raw.size());
      reader_.closed(shared_->raw.size());
    }
    return start_block(std::move(shared_));
  }

  Status plan_large_files() {
    for (size_t index = 0; index < parts_.large.size(); ++index) {
      const auto& [position, file_class] = parts_.large[index];
      auto input = std::make_shared<const InputFile>(inputs_.file(position));
      // Opened here, once, for the size that bounds the read; the chunks
      // are then read by position from this one handle.
      auto opened = open_input_file(*input, UINT64_MAX);
      if (!opened) {
        // The chunks planned before come first, as they would in one loop.
        PLOM_FORWARD_IF_ERROR(start_large_block());
        fail_in_order(std::move(opened).error());
        return {};
      }
      auto shared_input = std::make_shared<const OpenedInput>(std::move(*opened));
      auto hash = std::make_shared<LargeFileHash>();
      const uint64_t limit = shared_input->read_limit;
      const uint64_t chunk_count = std::max<uint64_t>(1, (limit + CHUNK_SIZE - 1) / CHUNK_SIZE);
      const Codec requested_codec = choose_codec(file_class);
      // Chunks stored raw are read only where they lie: a block each.
      const bool shares = layout_.chunks_share_blocks && requested_codec == Codec::zstd;
      for (uint64_t k = 0; k < chunk_count; ++k) {
        if (!shares) {
          PLOM_FORWARD_IF_ERROR(start_large_block());
        }
        if (!large_block_) {
          large_block_ = reuse(spare_blocks_);
          large_block_->requested_codec = requested_codec;
        }
        const size_t length = size_t(std::min<uint64_t>(CHUNK_SIZE, limit - k * CHUNK_SIZE));
        large_block_->chunks.push_back({input, shared_input, hash, index, k, length, k + 1 == chunk_count});
        large_block_->chunks_length += length;
        if (!shares || large_block_->chunks_length >= layout_.close_at) {
          PLOM_FORWARD_IF_ERROR(start_large_block());
        }
      }
    }
    return start_large_block();
  }

  // Starts the open block of large files' chunks, if there is one.
  Status start_large_block() {
    if (!large_block_) return {};
    return start_block(std::move(large_block_));
  }

  Status write_oldest_block() {
    auto job = blocks_.take_oldest(keep_waiting());
    if (!job) return fail(ArchiveError::interrupted());
    if (job->error) return fail(std::move(*job->error));
    auto written = job->holds_chunks() ? write_chunks(*job) : write_shared_block(*job);
    recycle(std::move(job));
    PLOM_FORWARD_IF_ERROR(written);
    if (!keep_going()) return fail(ArchiveError::interrupted());
    return {};
  }

  Result<uint64_t> put_block(BlockJob& job) {
    BlockEntry block;
    block.id = blocks_made_;
    block.codec = job.codec;
    block.stored_size = job.payload.size();
    block.raw_size = job.raw.size();
    block.checksum = crc32_hex(job.crc);
    auto stored = sink_(block, job.payload.span());
    PLOM_FORWARD_IF_ERROR(stored);
    PLOM_FORWARD_IF_ERROR(manifest_.add_block(block));
    ++blocks_made_;
    progress_.bytes_done += job.raw.size();
    return block.id;
  }

  Status write_shared_block(BlockJob& job) {
    uint64_t block_id = UNASSIGNED_BLOCK;
    if (!job.chunks_only) {
      auto put = put_block(job);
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
        large_.permissions = chunk.opened->permissions;
        large_.requested_codec = job.requested_codec;
        large_.size = 0;
        large_ended_ = false;
      }
      if (!large_ended_ && chunk.read != 0) {
        if (!block_id) {
          auto stored = store_chunk(job);
          PLOM_FORWARD_IF_ERROR(stored);
          block_id = *stored;
        }
        const uint64_t chunk_id = chunks_++;
        manifest_.add_chunk({chunk_id, large_.file_id, offset, chunk.read, *block_id});
        large_.chunk_ids.push_back(chunk_id);
        large_.size += chunk.read;
        offset += chunk.read;
      }
      if (chunk.read < chunk.length) large_ended_ = true;
      if (chunk.last_chunk) {
        large_.sha256 = hex_encode(chunk.hash->finish());
        PLOM_FORWARD_IF_ERROR(manifest_.add_file(large_));
        PLOM_FORWARD_IF_ERROR(compress_segments());
        ++progress_.files_done;
      }
    }
    return {};
  }

  // The chunks' block: their own, or with deduplication (one chunk to a
  // block) that of the first equal chunk taken before it.
  Result<uint64_t> store_chunk(BlockJob& job) {
    if (!settings_.dedup) return put_block(job);
    std::string key = ChunkCopies::key(job.raw.size(), *job.digest);
    if (auto earlier = chunk_copies_.find(key)) {
      progress_.bytes_done += job.raw.size();
      return *earlier;
    }
    PLOM_INVARIANT(!job.copy_of, "a chunk's copy found by its worker but not in order");
    auto block_id = put_block(job);
    if (block_id) chunk_copies_.add(std::move(key), *block_id);
    return block_id;
  }

  void recycle(std::unique_ptr<BlockJob> job) {
    job->raw.clear();
    job->payload.clear();
    job->pending_chunks.clear();
    job->chunks_only = false;
    job->chunks.clear();
    job->chunks_length = 0;
    job->digest.reset();
    job->copy_of.reset();
    job->error.reset();
    spare_blocks_.push_back(std::move(job));
  }

  // Starts compressing every whole segment of the manifest body made so far
  // (and the rest, once it is `last`), and takes back those done.
  Status compress_segments(bool last = false) {
    while (!segments_.empty() && segments_.oldest_done()) {
      PLOM_FORWARD_IF_ERROR(take_oldest_segment());
    }
    while (auto segment = manifest_.take_segment(last)) {
      while (segments_.size() >= SEGMENT_WINDOW) {
        PLOM_FORWARD_IF_ERROR(take_oldest_segment());
      }
      auto job = std::make_unique<SegmentJob>();
      job->raw = std::move(segment->bytes);
      job->leading = segment->leading;
      segments_.start(std::move(job), [this](SegmentJob& segment_job) {
        auto compressor = manifest_compressors_.take();
        auto frame = compressor->compress(segment_job.raw);
        manifest_compressors_.give_back(std::move(compressor));
        segment_job.raw = {};
        if (frame) {
          segment_job.frame = std::move(*frame);
        } else {
          segment_job.error = std::move(frame).error();
        }
      });
    }
    return {};
  }

  Status take_oldest_segment() {
    auto job = segments_.take_oldest(keep_waiting());
    if (!job) return fail(ArchiveError::interrupted());
    if (job->error) return fail(std::move(*job->error));
    (job->leading ? leading_frames_ : frames_).push_back(std::move(job->frame));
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
  // for its running jobs, which use the compressors.
  CompressorPool<BlockCompressor> compressors_{
      [level = settings_.level] { return std::make_unique<BlockCompressor>(level); }};
  CompressorPool<ManifestCompressor> manifest_compressors_{
      [] { return std::make_unique<ManifestCompressor>(MANIFEST_ZSTD_LEVEL); }};
  ChunkCopies chunk_copies_;
  const size_t block_window_;
  const size_t read_window_;
  Partition parts_;
  bool walk_ended_ = false;
  std::optional<ArchiveError> collection_error_;
  uint64_t unread_small_bytes_ = 0;  // listed, of small files found and not yet read

  ManifestEncoder manifest_{manifest_settings(settings_.level)};
  // With deduplication: where each small file's bytes first went, by size
  // and digest, and how many shared blocks were closed so far (the id of
  // each, as they come before any other block).
  struct SmallCopy {
    uint64_t shared_block;
    uint64_t offset;
    uint64_t length;
  };
  std::unordered_map<std::string, SmallCopy> small_copies_;
  uint64_t shared_blocks_closed_ = 0;
  std::vector<uint64_t> shared_raw_sizes_;  // of each closed shared block
  const BlockLayout layout_;
  ReaderModel reader_{layout_.close_at};
  // The body's segments so far, compressed: those up to the file count,
  // and the others.
  std::vector<std::string> leading_frames_;
  std::vector<std::string> frames_;
  uint64_t files_ = 0;        // ids given so far
  uint64_t chunks_ = 0;
  uint64_t blocks_made_ = 0;
  FileEntry file_;            // the small file being added, reused
  bool planning_failed_ = false;
  std::unique_ptr<BlockJob> shared_;  // the open shared block
  std::unique_ptr<BlockJob> large_block_;  // the open block of large files' chunks
  FileEntry large_;                   // the large file being written
  bool large_ended_ = false;
  std::vector<std::unique_ptr<SmallReads>> spare_reads_;
  std::vector<std::unique_ptr<BlockJob>> spare_blocks_;
  platform::OrderedQueue<SmallReads> reads_{pool_, threads_};
  platform::OrderedQueue<BlockJob> blocks_{pool_, threads_};
  platform::OrderedQueue<SegmentJob> segments_{pool_, threads_};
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
