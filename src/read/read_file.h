// Rebuilds one stored file from its chunks and proves it against its SHA-256.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "format/container.h"
#include "format/digest.h"
#include "format/error.h"
#include "platform/buffer.h"
#include "platform/worker_pool.h"
#include "read/block_cache.h"
#include "read/chunk_assembly.h"
#include "read/file_plan.h"

namespace plom {

// Asked at most once, with the file's exact content length, for the memory to
// assemble it in; returns nullptr when that much cannot be had. For a length
// of 0 the pointer is never used and may be null. Always called on the thread
// that called read_file, while no worker of the call runs.
using ContentAllocator = std::function<uint8_t*(uint64_t length)>;

// A file's content, for a reader that only looks at it: in `buffer` or,
// for a file that lies in one block the cache keeps, in that block, which
// `block` holds, so that the bytes are not copied.
struct FileContent {
  std::span<const uint8_t> bytes;
  BlockHandle block;
  ByteBuffer buffer;

  // The bytes in `buffer`, and the block let go.
  void copy_into_buffer();
  void clear();
};

// Where read_file puts a file's bytes: memory from an allocator (a bytes
// object the module makes, say), a caller's buffer (its capacity reused), or
// a FileContent, left in the cached block it was decoded into where it lies
// in one. A buffer or FileContent is emptied first, and stays empty on
// failure.
class ContentDestination {
 public:
  ContentDestination(const ContentAllocator& allocate) : allocate_(&allocate) {}
  ContentDestination(ByteBuffer& buffer) : buffer_(&buffer) {}
  ContentDestination(FileContent& content) : buffer_(&content.buffer), content_(&content) {}

 private:
  friend Status read_file(const MappedArchive&, const FileEntry&, BlockCache&, ContentDestination,
                          const RunOptions&, BlocksRead*);
  const ContentAllocator* allocate_ = nullptr;
  ByteBuffer* buffer_ = nullptr;
  FileContent* content_ = nullptr;
};

// Reads `entry`'s file into `destination`, using `cache` for blocks that
// others may share. Memory is asked for only once every chunk and block is
// known to lie where it can be read (FilePlan); beyond the content, a read
// holds a decoder and at most a cached block per thread. Each block the file
// uses is decoded once, on up to `options.threads` threads, straight into
// place, while the digest runs over the part already done; the observer is
// asked between blocks. `blocks_read`, when given, gets which blocks it went
// through (on failure, as far as it came). Messages, in the order one thread
// reading chunk by chunk meets them (the same for every thread count):
// "Chunk {id} not found", "Block {id} not found", the errors of
// locate_payload and of decoding (BlockCache), "Reading {path} stopped: {n}
// bytes decoded for {m} bytes, out of proportion" (DecodeWork), "Chunk
// {chunk} slice {start}..{end} exceeds block {block} size {size}", "Hash
// mismatch for {path}: expected {expected}, got {actual}", or
// ArchiveError::interrupted(). When an allocator fails, throws
// std::bad_alloc at once.
Status read_file(const MappedArchive& archive, const FileEntry& entry, BlockCache& cache,
                 ContentDestination destination, const RunOptions& options = {},
                 BlocksRead* blocks_read = nullptr);

// "Hash mismatch for {path}: expected {expected}, got {actual}" unless
// `actual` is the entry's digest.
Status check_digest(const FileEntry& entry, std::string_view path, const Sha256Digest& actual);

}  // namespace plom
