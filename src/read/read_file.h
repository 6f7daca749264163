// Rebuilds one stored file from its chunks and proves it against its SHA-256.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "format/container.h"
#include "format/error.h"
#include "format/progress.h"
#include "platform/buffer.h"
#include "read/block_cache.h"

namespace plom {

// Asked at most once, with the file's exact content length, for the memory to
// assemble it in; returns nullptr when that much cannot be had. For a length
// of 0 the pointer is never used and may be null. Always called on the thread
// that called read_file, while no worker of the call runs.
using ContentAllocator = std::function<uint8_t*(uint64_t length)>;

// Reads the file stored under `path` (looked up byte for byte) into memory
// from `allocate`, using `cache` for decoded blocks. The content is assembled
// once, in place; memory is asked for only when every chunk and block is
// known. A file of several blocks decodes them on up to `options.threads`
// threads, straight into place, while the digest runs over the part already
// done; the observer is asked between blocks. Messages, in the order the
// checks run (the same for every thread count): "File not found in archive:
// {path}", "Chunk {id} not found", "Block {id} not found", the block errors
// of BlockCache::get, "Chunk {chunk} slice {start}..{end} exceeds block
// {block} size {size}", "Hash mismatch for {path}: expected {expected}, got
// {actual}", or ArchiveError::interrupted(). When the allocator fails and no
// archive error stands before it, throws std::bad_alloc.
Status read_file(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                 const ContentAllocator& allocate, const RunOptions& options = {});

// The same, into `out` (its capacity is reused).
Status read_file(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                 ByteBuffer& out);

// The blocks a read went through, in file order: each block's position in
// the manifest and its decoded size. A block appears again when the file
// comes back to it after another.
using BlocksRead = std::vector<std::pair<size_t, uint64_t>>;

// read_file into `out`, also telling which blocks it went through (on
// failure, as far as it came).
Status read_file(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                 ByteBuffer& out, BlocksRead& blocks_read, const RunOptions& options = {});

}  // namespace plom
