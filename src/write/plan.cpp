#include "write/plan.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "format/digest.h"
#include "platform/ordered_queue.h"

namespace plom {
namespace {

// Why the archive is the same for every thread count, errors included:
// workers only compute what depends on their own input alone (a small
// file's bytes and digest, a chunk's bytes, a block's payload and CRC, each
// from a compression context reset per block), apart from a large file's
// digest, which they feed strictly in chunk order (LargeFileHash).
// Everything else that depends on order happens on the calling thread,
// which takes finished work back in the order it was started, and that
// order is the sequential one: small reads in small-file order, blocks in
// block order. The calling thread forms the shared blocks from the bytes
// actually read, assigns every id and hands payloads to the sink. A failure
// found while planning (a read error, a file that cannot be opened) is not
// reported at once: it goes into the block queue in its sequential place and
// stops all further planning, so whatever a sequential run would have met
// first (an earlier block's write error, say) is still reported first.

// A run of small files, read and hashed one after the other on a worker: a
// file of a few kilobytes costs little more to read than to hand between
// threads, so they travel in runs.
struct SmallReads {
  struct Read {
    size_t size = 0;
    std::string sha256;
    uint64_t permissions = PLAIN_PERMISSIONS;
  };
  std::span<const InputFile* const> inputs;
  ByteBuffer bytes;          // the files' bytes, back to back
  std::vector<Read> reads;   // one per file read, in order, up to the first failure
  std::optional<ArchiveError> error;  // what stopped the run at inputs[reads.size()]
  ByteBuffer scratch;
};

// A run ends after this many files or once their listed bytes reach this.
constexpr size_t SMALL_RUN_FILES = 64;
constexpr uint64_t SMALL_RUN_BYTES = 256 * 1024;

struct BlockJob;

// The SHA-256 of one large file, computed on the workers one chunk after
// the other: each chunk's worker waits for its turn after reading. Chunks
// start in order on a first-in, first-out pool, so the chunk whose turn it
// is has always started and never waits on a later one. Hashing stops at
// the first chunk that comes back short, as the file itself does (see
// write_chunk).
class LargeFileHash {
 public:
  void hash_chunk(uint64_t chunk_index, const BlockJob& job);
  // The digest, once every chunk has had its turn.
  Sha256 finish() { return hasher_.finish(); }

 private:
  std::mutex mutex_;
  std::condition_variable turn_passed_;
  uint64_t turn_ = 0;   // the chunk to hash next
  bool ended_ = false;  // a chunk came back short
  Sha256Hasher hasher_;
};

// One block: a shared block of small files, filled by the calling thread, or
// one chunk of a large file, read on a worker; compressed on a worker. Or a
// failure waiting for its turn to be reported.
struct BlockJob {
  Codec requested_codec = Codec::zstd;
  ByteBuffer raw;
  // A shared block: the positions of the chunks it holds.
  std::vector<size_t> pending_chunks;
  // A chunk of a large file: which file, and the range to read.
  const InputFile* input = nullptr;
  std::shared_ptr<const OpenedInput> opened;
  std::shared_ptr<LargeFileHash> hash;
  size_t large_index = 0;
  uint64_t chunk_index = 0;
  size_t length = 0;
  bool last_chunk = false;
  // The result.
  ByteBuffer payload;
  Codec codec = Codec::store;
  uint32_t crc = 0;
  std::optional<ArchiveError> error;

  bool is_chunk() const { return input != nullptr; }
};

// Compression contexts for the workers: one per job at a time, reused.
class CompressorPool {
 public:
  std::unique_ptr<BlockCompressor> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto compressor = std::move(free_.back());
        free_.pop_back();
        return compressor;
      }
    }
    return std::make_unique<BlockCompressor>();
  }
  void give_back(std::unique_ptr<BlockCompressor> compressor) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(compressor));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<BlockCompressor>> free_;
};

void read_small_files(SmallReads& run) {
  for (const InputFile* input : run.inputs) {
    auto permissions = read_small_input_file(*input, run.scratch);
    if (!permissions) {
      run.error = std::move(permissions).error();
      return;
    }
    run.bytes.append(run.scratch.span());
    run.reads.push_back({run.scratch.size(), sha256_hex(run.scratch.span()), *permissions});
  }
}

void LargeFileHash::hash_chunk(uint64_t chunk_index, const BlockJob& job) {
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
  if (ended_ || job.error) return;
  hasher_.update(job.raw.span());
  if (job.raw.size() < job.length) ended_ = true;
}

void make_block(BlockJob& job, CompressorPool& compressors) {
  if (job.error) return;  // nothing to make; only to report in its turn
  if (job.is_chunk()) {
    job.raw.clear();
    auto read = read_input_range(*job.input, *job.opened, job.chunk_index * CHUNK_SIZE, job.length, job.raw);
    if (!read) job.error = std::move(read).error();
    job.hash->hash_chunk(job.chunk_index, job);
    if (job.error) return;
    // A file that ended early is cut short by the calling thread; an empty
    // chunk makes no block.
    if (job.raw.empty()) return;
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
  std::vector<const InputFile*> small;
  std::vector<std::pair<const InputFile*, FileClass>> large;
};

Partition partition(const std::vector<InputFile>& inputs) {
  Partition parts;
  for (const InputFile& input : inputs) {
    FileClass file_class = classify_file(input);
    if (file_class == FileClass::small) {
      parts.small.push_back(&input);
    } else {
      parts.large.emplace_back(&input, file_class);
    }
  }
  return parts;
}

class Assembler {
 public:
  Assembler(const std::vector<InputFile>& inputs, const BlockSink& sink, const RunOptions& options)
      : sink_(sink),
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
        parts_(partition(inputs)) {
    progress_.files_total = inputs.size();
    for (const InputFile& input : inputs) progress_.bytes_total += input.listed_size;
  }

  Result<PackPlan> run() {
    auto planned = plan_small_files();
    if (planned && !planning_failed_) planned = plan_large_files();
    if (!planned) return fail(std::move(planned).error());
    while (!blocks_.empty()) {
      auto written = write_oldest_block();
      if (!written) return fail(std::move(written).error());
    }
    return std::move(plan_);
  }

 private:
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
      if (!written) return written;
    }
    blocks_.start(std::move(job), [this](BlockJob& block) { make_block(block, compressors_); });
    return {};
  }

  // A failure planning the small files is queued, not returned: see the top.
  Status plan_small_files() {
    size_t next = 0;
    while (next < parts_.small.size() || !reads_.empty()) {
      while (next < parts_.small.size() && reads_.size() < read_window_) {
        auto run = reuse(spare_reads_);
        const size_t first = next;
        for (uint64_t listed = 0; next < parts_.small.size() && next - first < SMALL_RUN_FILES &&
                                  listed < SMALL_RUN_BYTES;
             ++next) {
          listed += parts_.small[next]->listed_size;
        }
        run->inputs = std::span(parts_.small).subspan(first, next - first);
        reads_.start(std::move(run), read_small_files);
      }
      // Keep the writer going while reads finish.
      while (!blocks_.empty() && blocks_.oldest_done()) {
        auto written = write_oldest_block();
        if (!written) return written;
      }
      auto run = reads_.take_oldest(keep_waiting());
      if (!run) return fail(ArchiveError::interrupted());
      size_t offset = 0;
      for (size_t i = 0; i < run->reads.size(); ++i) {
        SmallReads::Read& read = run->reads[i];
        auto added = add_small_file(*run->inputs[i], run->bytes.span().subspan(offset, read.size), read);
        if (!added) return added;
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

  Status add_small_file(const InputFile& input, std::span<const uint8_t> bytes, SmallReads::Read& read) {
    if (!shared_) {
      shared_ = reuse(spare_blocks_);
      shared_->requested_codec = Codec::zstd;
    }
    FileEntry file;
    file.path = input.archive_path;
    file.size = bytes.size();
    file.sha256 = std::move(read.sha256);
    file.file_id = plan_.files.size();
    file.permissions = read.permissions;
    file.group = 0;
    const uint64_t chunk_id = plan_.chunks.size();
    file.chunk_ids.push_back(chunk_id);
    plan_.chunks.push_back({chunk_id, file.file_id, shared_->raw.size(), bytes.size(), UNASSIGNED_BLOCK});
    plan_.files.push_back(std::move(file));
    shared_->pending_chunks.push_back(chunk_id);
    shared_->raw.append(bytes);
    if (shared_->raw.size() >= CHUNK_SIZE) return close_shared_block();
    return {};
  }

  Status close_shared_block() { return start_block(std::move(shared_)); }

  Status plan_large_files() {
    for (size_t index = 0; index < parts_.large.size(); ++index) {
      const auto& [input, file_class] = parts_.large[index];
      // Opened here, once, for the size that bounds the read; the chunks
      // are then read by position from this one handle.
      auto opened = open_input_file(*input, UINT64_MAX);
      if (!opened) {
        fail_in_order(std::move(opened).error());
        return {};
      }
      auto shared_input = std::make_shared<const OpenedInput>(std::move(*opened));
      auto hash = std::make_shared<LargeFileHash>();
      const uint64_t limit = shared_input->read_limit;
      const uint64_t chunk_count = std::max<uint64_t>(1, (limit + CHUNK_SIZE - 1) / CHUNK_SIZE);
      for (uint64_t k = 0; k < chunk_count; ++k) {
        auto job = reuse(spare_blocks_);
        job->requested_codec = choose_codec(file_class);
        job->input = input;
        job->opened = shared_input;
        job->hash = hash;
        job->large_index = index;
        job->chunk_index = k;
        job->length = size_t(std::min<uint64_t>(CHUNK_SIZE, limit - k * CHUNK_SIZE));
        job->last_chunk = k + 1 == chunk_count;
        auto started = start_block(std::move(job));
        if (!started) return started;
      }
    }
    return {};
  }

  Status write_oldest_block() {
    auto job = blocks_.take_oldest(keep_waiting());
    if (!job) return fail(ArchiveError::interrupted());
    if (job->error) return fail(std::move(*job->error));
    auto written = job->is_chunk() ? write_chunk(*job) : write_shared_block(*job);
    recycle(std::move(job));
    if (!written) return written;
    if (!keep_going()) return fail(ArchiveError::interrupted());
    return {};
  }

  Result<uint64_t> put_block(BlockJob& job) {
    BlockEntry block;
    block.id = plan_.blocks.size();
    block.codec = job.codec;
    block.stored_size = job.payload.size();
    block.raw_size = job.raw.size();
    block.checksum = crc32_hex(job.crc);
    auto stored = sink_(block, job.payload.span());
    if (!stored) return fail(std::move(stored).error());
    plan_.blocks.push_back(std::move(block));
    progress_.bytes_done += job.raw.size();
    return plan_.blocks.back().id;
  }

  Status write_shared_block(BlockJob& job) {
    auto block_id = put_block(job);
    if (!block_id) return fail(std::move(block_id).error());
    for (size_t position : job.pending_chunks) plan_.chunks[position].block_id = *block_id;
    progress_.files_done += job.pending_chunks.size();
    return {};
  }

  // The chunks of one large file arrive one after another. The file ends at
  // its last chunk, or at the first that comes back short: the file shrank,
  // and what later chunks read is not part of it.
  Status write_chunk(BlockJob& job) {
    if (job.chunk_index == 0) {
      large_ = FileEntry{};
      large_.path = job.input->archive_path;
      large_.file_id = parts_.small.size() + job.large_index;
      large_.permissions = job.opened->permissions;
      large_.requested_codec = job.requested_codec;
      large_.size = 0;
      large_ended_ = false;
    }
    if (!large_ended_ && !job.raw.empty()) {
      auto block_id = put_block(job);
      if (!block_id) return fail(std::move(block_id).error());
      const uint64_t chunk_id = plan_.chunks.size();
      plan_.chunks.push_back({chunk_id, large_.file_id, 0, job.raw.size(), *block_id});
      large_.chunk_ids.push_back(chunk_id);
      large_.size += job.raw.size();
    }
    if (job.raw.size() < job.length) large_ended_ = true;
    if (job.last_chunk) {
      large_.sha256 = hex_encode(job.hash->finish());
      plan_.files.push_back(std::move(large_));
      ++progress_.files_done;
    }
    return {};
  }

  void recycle(std::unique_ptr<BlockJob> job) {
    job->raw.clear();
    job->payload.clear();
    job->pending_chunks.clear();
    job->input = nullptr;
    job->opened.reset();
    job->hash.reset();
    job->error.reset();
    spare_blocks_.push_back(std::move(job));
  }

  const BlockSink& sink_;
  ProgressObserver* observer_;
  Progress progress_;
  const unsigned threads_;
  platform::WorkerPool* const pool_;
  // Declared before the queues, and so destroyed after them: a queue waits
  // for its running jobs, which use the compressors.
  CompressorPool compressors_;
  const size_t block_window_;
  const size_t read_window_;
  const Partition parts_;

  PackPlan plan_;
  bool planning_failed_ = false;
  std::unique_ptr<BlockJob> shared_;  // the open shared block
  FileEntry large_;                   // the large file being written
  bool large_ended_ = false;
  std::vector<std::unique_ptr<SmallReads>> spare_reads_;
  std::vector<std::unique_ptr<BlockJob>> spare_blocks_;
  platform::OrderedQueue<SmallReads> reads_{pool_, threads_};
  platform::OrderedQueue<BlockJob> blocks_{pool_, threads_};
};

}  // namespace

Result<PackPlan> build_pack_plan(const std::vector<InputFile>& inputs, const BlockSink& sink,
                                 const RunOptions& options) {
  Assembler assembler(inputs, sink, options);
  return assembler.run();
}

}  // namespace plom
