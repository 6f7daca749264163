// Writing an archive member by member, from bytes in memory, a stream or a
// file, without a tree on disk. Members go where pack puts files: one of at
// most SMALL_FILE_LIMIT bytes into the open shared block, a larger one cut
// into CHUNK_SIZE chunks that are compressed as they arrive; blocks are made
// on the workers and written in order as pack writes them, and the output is
// replaced only by finish(), as pack replaces it.
//
// File ids follow the order members are added in, chunk and block ids the
// order blocks are written in. So members of at most SMALL_FILE_LIMIT bytes
// added in the byte order of their paths make the archive that pack with
// `sort` makes of a tree holding them. Small members before and after a
// large one share the open shared block, as pack's small files do.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "platform/ordered_queue.h"
#include "platform/pending_output.h"
#include "platform/progress.h"
#include "platform/worker_pool.h"
#include "write/block_job.h"
#include "write/block_packer.h"
#include "write/block_recorder.h"
#include "write/collect.h"
#include "write/dedup.h"
#include "write/manifest_segments.h"
#include "write/plan.h"
#include "write/reuse_pool.h"

namespace plom {

// Refuses what no tree could hold or no reader would extract: "Invalid
// archive path {path}: " then "it is empty", "it starts with a separator",
// "it starts with a drive", "it holds a NUL byte", "it is not UTF-8 (...)",
// "it has an empty component", "it has a '.' component" or "it has a '..'
// component".
Status check_member_path(std::string_view path);

class ArchiveWriter {
 public:
  // Opens the output's stand-in (platform/pending_output.h): "creating
  // {output}" over the system error. Blocks run on options.threads threads;
  // settings.sort and settings.exclude mean nothing here.
  static Result<std::unique_ptr<ArchiveWriter>> create(const std::string& output, const RunOptions& options,
                                                       const PackSettings& settings);
  // Without finish(), the output stays as it was and the stand-in goes.
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Asked while a call waits for blocks, as pack asks its observer; null:
  // never stopped.
  void watch(ProgressObserver* observer) { observer_ = observer; }

  // A member from memory: start_member, append, end_member.
  Status add(std::string_view path, std::span<const uint8_t> bytes, const InputStatus& status);
  // A file on disk, read as pack reads it, with its status: whole when it
  // holds at most SMALL_FILE_LIMIT bytes, else a chunk at a time on the
  // workers. Errors: "reading {path}" over the system error.
  Status add_file(std::string_view path, const std::string& source);

  // A member streamed in pieces of any size: it is small or large by the
  // bytes it comes to, and a large one never held whole. Path errors leave
  // the writer as it was; any other failure leaves it failed(). Once a
  // member is started, another starts only after end_member.
  Status start_member(std::string_view path, const InputStatus& status);
  Status append(std::span<const uint8_t> bytes);
  Status end_member();
  // The member being streamed cannot be completed (its source failed): the
  // writer is failed().
  void abandon_member();

  // The rest of the blocks, the manifest, the footer and the header, then
  // the output replaced. Errors: a write error alone; "creating {output}"
  // over the system error of the replacement; "manifest too large: ...".
  Status finish();

  // A failure other than a refused path happened: nothing more is written,
  // and finish() refuses.
  bool failed() const { return failed_; }

 private:
  ArchiveWriter(platform::PendingOutput pending, std::string output, const RunOptions& options,
                const PackSettings& settings);

  // A member that takes a file id: its entry once complete, its path kept
  // here until the manifest's string table is written.
  struct Member {
    std::string path;
    FileEntry entry;
    FilePacking packing;
  };

  Status take_path(std::string_view path);
  uint32_t new_member(std::string_view path, const InputStatus& status);
  void set_status(FileEntry& entry, const InputStatus& status) const;
  Status add_small(uint32_t index, std::span<const uint8_t> bytes);
  Status start_large(uint32_t index, Codec codec);
  Status add_chunk(ChunkRead chunk);
  Status submit_streamed_chunk(bool last);
  Status start_block(std::unique_ptr<BlockJob> job);
  Status write_oldest_block();
  Status write_shared_block(BlockJob& job);
  Status write_chunks(BlockJob& job);
  Result<ManifestEnvelope> finish_manifest();
  // Runs one step of the public calls: its failure marks the writer failed.
  Status checked(Status status);
  bool keep_going();

  platform::PendingOutput pending_;
  const std::string output_;
  platform::BufferedWriter out_;
  const PackSettings settings_;
  ProgressObserver* observer_ = nullptr;
  Progress progress_;
  const unsigned threads_;
  platform::WorkerPool* const pool_;
  const size_t block_window_;
  // Declared before the queue, and so destroyed after it: the queue waits
  // for its running jobs, which use them.
  ReusePool<BlockCompressor> compressors_;
  ChunkCopies chunk_copies_;
  ManifestEncoder manifest_;
  ManifestSegments segments_;
  const BlockSink sink_;  // writes each block's payload to out_
  BlockRecorder recorder_;
  BlockPacker packer_;

  std::deque<Member> members_;  // which never moves one: paths_ points into them
  std::unordered_set<std::string_view> paths_;
  uint64_t chunks_ = 0;
  // Each closed shared block's id, by its number among shared blocks: a
  // small copy points at its earlier bytes by that number, and large files'
  // blocks may lie between.
  std::vector<uint64_t> shared_block_ids_;
  // The large member being written came back short: the rest is not its.
  bool large_ended_ = false;

  // The member being streamed: its index, bytes not yet given to a block
  // (its start, until it is known to be large; then the chunk to come), and
  // once it is large (past SMALL_FILE_LIMIT) its digest and the chunks given
  // so far.
  std::optional<uint32_t> streaming_;
  ByteBuffer stream_bytes_;
  std::shared_ptr<LargeFileHash> stream_hash_;
  uint64_t stream_chunks_ = 0;

  bool failed_ = false;
  bool finished_ = false;
  platform::OrderedQueue<BlockJob> blocks_;  // declared last, so destroyed first
};

}  // namespace plom
