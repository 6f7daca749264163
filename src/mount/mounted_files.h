// The reads of a mounted archive's files. A small file's (up to
// WHOLE_READ_LIMIT) on the caller's thread, one of the file system's loop:
// it is read whole once, then copied from, and handing it to a worker
// would cost a thread's wake-up more. A large file's on the shared worker
// pool: each file's reads one after another in the order they came,
// different files side by side, so that no file's decoding holds up the
// others' and the caller never waits for a large file. A small file's
// first read has the shared blocks stored after its own decoded ahead on
// the pool (a walk of the tree reads them next), and over an archive
// fetched from a source those blocks come in long ranges fetched ahead.
//
// What is checked. A file whose chunks hold another size than its entry
// records is damaged: the file system shows the recorded size, and reads
// up to it would never reach the digest's check. A file of up to
// WHOLE_READ_LIMIT bytes is read whole and proved against its SHA-256 on
// its first read, whatever range that asks for, and later reads are served
// from the bytes proved, kept while they fit KEPT_CONTENT_LIMIT, or else
// read whole and proved again: never decoded anew from an archive that may
// have changed on disk since. A larger one is streamed: reads that go on
// where the last one ended, from offset 0 (a gap of up to CATCH_UP_LIMIT is
// read through), are hashed as they go, and a read that reaches the end is
// served only once the digest passed, the stream read through to it first
// however far that is. A file that failed its check (or that cannot be
// decoded) fails every later read, from any handle, and the listener is
// told, for the file system to drop what it cached of it.
// Other reads in a large file not yet proved decode only the blocks they
// touch. Every block a large file's read takes bytes from first matches the
// CRC-32 its entry records, over the copy of its payload that is decoded,
// so that no byte comes from a block damaged, or rewritten on disk since
// the archive was opened; before the end, that is all a read is checked
// against.
//
// Memory: the blocks come through the archive's block cache; beyond it a
// read holds its range, a file being read whole up to WHOLE_READ_LIMIT, the
// small files proved up to KEPT_CONTENT_LIMIT, and at most MAX_STREAMS
// large files not being read keep a stream (a few blocks decoded ahead)
// between reads, the ones read last. The work queued is the reads the
// caller hands in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "format/container.h"
#include "format/error.h"
#include "platform/buffer.h"
#include "platform/progress.h"
#include "platform/units.h"
#include "platform/worker_pool.h"
#include "read/block_cache.h"
#include "read/file_reader.h"

namespace plom {

class MountedFiles {
 public:
  static constexpr uint64_t WHOLE_READ_LIMIT = 4 * MiB;
  static constexpr uint64_t CATCH_UP_LIMIT = 1 * MiB;
  static constexpr size_t MAX_STREAMS = 16;
  static constexpr uint64_t KEPT_CONTENT_LIMIT = 32 * MiB;
  static constexpr size_t DECODE_AHEAD_BLOCKS = 4;
  static constexpr uint64_t DECODE_AHEAD_LIMIT = 16 * MiB;

  // Called once per read, on the caller's thread for a small file, else on
  // a worker: the bytes (fewer than asked for only
  // at the content's end) or why there are none.
  using Reply = std::function<void(Result<std::span<const uint8_t>>)>;

  // Told once per file that it failed its check, after the failing read's
  // reply, on the thread that gave it: what it does must not wait for any
  // read to be answered.
  using FailureListener = std::function<void(size_t file)>;

  // Reads run on `threads` workers of the shared pool, each decoding on up
  // to `threads` threads itself. The archive and the cache must outlive it.
  MountedFiles(const MappedArchive& archive, BlockCache& cache, unsigned threads,
               FailureListener failed = nullptr);
  // Drops the reads not started, stops those running (stop()) and waits
  // for them.
  ~MountedFiles();
  MountedFiles(const MountedFiles&) = delete;
  MountedFiles& operator=(const MountedFiles&) = delete;

  // Whether the file's content was proved against its digest.
  bool proved(size_t file) const { return verdicts_[file].load() == proved_content; }

  // For a mount that ends: reads running, a read through a large file
  // included, fail with ArchiveError::interrupted() at their next block or
  // segment, and so do any handed in later.
  void stop();

  // Bytes [offset, offset + length) of the file, to `reply`; when the read
  // cannot even be queued (std::bad_alloc), `reply` is not called.
  void read(size_t file, uint64_t offset, size_t length, Reply reply);

 private:
  enum Verdict : uint8_t { unchecked, proved_content, failed };
  struct Pending {
    uint64_t offset;
    size_t length;
    Reply reply;
  };
  struct FileState {
    bool running = false;  // a task is taking its reads
    uint64_t last_read = 0;  // when a task took a read of it last
    std::deque<Pending> pending;
    std::unique_ptr<FileReader> stream;  // touched only by the running task, or while none runs
  };

  // Takes `file`'s reads until none is left; runs on a worker.
  void take_reads(size_t file, FileState& state);
  // Serves one read and replies; `state` is null for a small file's read,
  // which the caller answers itself.
  void answer(size_t file, FileState* state, Pending read, ByteBuffer& buffer);
  Result<size_t> serve(size_t file, FileState* state, uint64_t offset, std::span<uint8_t> out);
  // The position of the block that holds a chunk, if there is one.
  std::optional<size_t> block_of(uint64_t chunk_id) const;
  // When the small files' reads go on in storage order (a walk of the
  // tree), queues the decoding, into the cache, of the shared blocks stored
  // after the entry's, of the next DECODE_AHEAD_BLOCKS or
  // DECODE_AHEAD_LIMIT bytes.
  void decode_ahead(const FileEntry& entry);
  // With mutex_ held, over an archive fetched from a source, for a walk
  // that reached `block`: the blocks from there on come in long ranges
  // fetched ahead, as an extraction's do; a read elsewhere fetches its own.
  void follow_walk(size_t block);
  using Content = std::shared_ptr<const ByteBuffer>;
  Result<size_t> read_whole(size_t file, FileReader& reader, uint64_t offset, std::span<uint8_t> out);
  static size_t copy_out(const ByteBuffer& content, uint64_t offset, std::span<uint8_t> out);
  // A small file's proved content, if it is still kept; keeps one.
  Content kept_content(size_t file);
  void keep_content(size_t file, Content content);
  Result<size_t> read_streamed(size_t file, FileReader& stream, uint64_t offset, std::span<uint8_t> out);
  // The error stands for the file from now on, unless it is one of fetching
  // or the mount ending; the listener hears of it once the reply is given.
  ArchiveError note_failure(size_t file, ArchiveError error);
  Result<size_t> stream_failure(size_t file, FileReader& stream, ArchiveError error);
  // With mutex_ held: room for one more stream, taken from the file no task
  // is reading that was read longest ago.
  void make_room_for_stream();

  // Tells the reads running that the mount ends.
  struct Ending final : ProgressObserver {
    std::atomic<bool> ended{false};
    bool keep_going(const Progress&) override { return !ended.load(); }
  };

  const MappedArchive& archive_;
  BlockCache& cache_;
  FailureListener failed_;
  Ending ending_;
  RunOptions options_;
  std::vector<std::atomic<uint8_t>> verdicts_;  // a Verdict per manifest file
  std::vector<std::atomic<bool>> failures_told_;  // per manifest file: whether the listener heard of it
  std::vector<bool> shared_blocks_;             // per block: whether it holds pieces of several files

  std::mutex mutex_;  // guards what follows, but not a running task's stream
  std::unordered_map<size_t, std::unique_ptr<FileState>> files_;  // being read, or keeping a stream
  size_t streams_ = 0;
  uint64_t reads_taken_ = 0;  // numbers the reads, for FileState::last_read
  // The blocks decoded ahead last queued, and how many are still to run.
  size_t ahead_from_ = 0;
  size_t ahead_to_ = 0;
  size_t decodes_ahead_ = 0;
  std::unique_ptr<ArchiveBytes::FetchAhead> walk_fetch_;
  size_t walk_at_ = 0;  // the last block of the small file read last
  std::list<std::pair<size_t, Content>> kept_;  // the one read last first
  std::unordered_map<size_t, std::list<std::pair<size_t, Content>>::iterator> kept_at_;
  uint64_t kept_bytes_ = 0;

  std::atomic<bool> task_done_{false};  // never waited for: the tasks reply themselves
  platform::TaskGroup group_;           // last: destroyed first
};

}  // namespace plom
