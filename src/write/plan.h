// Block assembly: every file, chunk and block of the archive, with each
// block's stored bytes handed to a sink, in block order, as soon as it is
// made; nothing keeps all payloads. Small files share blocks closed at
// CHUNK_SIZE; large files get one block per CHUNK_SIZE chunk, read one chunk
// at a time; from LARGE_BLOCK_LEVEL on, blocks are larger (block_layout in
// write/policy.h), and with random access a shared block is several
// frames. Reading, hashing and compressing run on a pool of options.threads
// threads; the records and the bytes handed on are the same for every
// thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/worker_pool.h"
#include "write/collect.h"
#include "write/block_compressor.h"

namespace plom {

// What the plan leaves once every block is handed on: the manifest, with
// the offsets the sink set, encoded as it was made; no list of entries is
// kept, since a tree may hold millions of files.
// What a pack without metadata left out that metadata would have kept:
// symbolic links, and directories below the root that hold nothing packed.
struct SkippedEntries {
  uint64_t links = 0;
  uint64_t empty_directories = 0;
};

struct PackPlan {
  ManifestEnvelope manifest_envelope;
  SkippedEntries skipped;
};

// The zstd levels a caller may choose for the blocks.
inline constexpr int MIN_BLOCK_LEVEL = 1;
inline constexpr int MAX_BLOCK_LEVEL = 19;

// How the archive is made. The defaults make the archive the fixed policy
// describes.
struct PackSettings {
  int level = BLOCK_ZSTD_LEVEL;  // of the blocks, recorded in the manifest
  // Files of equal size and SHA-256 are stored once: a later copy's chunk
  // points at the first copy's bytes. A large file's chunks are matched one
  // by one (equal length and SHA-256), so equal files share all of theirs. A
  // small copy is stored again where pointing back would cost readers more
  // decoding than they allow (see ReaderModel in write/dedup.h).
  bool dedup = false;
  // Files in the byte order of their archive paths rather than walk order.
  bool sort = false;
  std::vector<std::string> exclude = {};  // see write/exclude.h
  std::optional<uint64_t> created = {};  // the header's creation time; the clock's when absent
  // The tree whole (doc/FORMAT.md, "Tree metadata"): every file's mode bits
  // and modification time, from the status that gives the size it is read
  // to; every directory below the root and every symbolic link, never
  // followed; and files with several names in the tree as hard links, a
  // later name's content pointing at the first's bytes, read once where
  // readers can afford it.
  bool metadata = false;
  // Shared blocks as runs of independent frames (BlockLayout::frame_at), so
  // that a reader of one small file decodes only the frame that holds it.
  bool random_access = false;
  // The largest manifest body; a tree whose manifest cannot fit fails before
  // any block is made. Smaller only in tests.
  uint64_t manifest_limit = MAX_MANIFEST_BODY_SIZE;
};

// Called on the calling thread for each block in block order; it stores the
// payload and sets the block's offset. Its failure ends the build.
using BlockSink = std::function<Status(BlockEntry& block, std::span<const uint8_t> payload)>;

// Errors: too_many_files when the manifest's least size passes the limit,
// before any block; reading ("reading {archive_path}" over the system
// error), the compressor's, the sink's, each as the sequential order meets
// it first; "manifest too large: {n} bytes"; ArchiveError::interrupted()
// once the observer asks to stop.
Result<PackPlan> build_pack_plan(const InputTree& inputs, const BlockSink& sink, const RunOptions& options = {},
                                 const PackSettings& settings = {});
// The same while `inputs` walks its tree: small files are read as the walk
// finds them. What the walk meets (collect_input_files's errors) is
// reported first.
Result<PackPlan> build_pack_plan(InputCollector& inputs, const BlockSink& sink, const RunOptions& options = {},
                                 const PackSettings& settings = {});

}  // namespace plom
