/*
 * Rebuilds one stored file from its chunks and accepts it only if its SHA-256 matches the entry's.
 * read_file turns the caller's destination into an allocator plus, for a FileContent, a place to
 * borrow a cached block; read_entry then plans the chunks, obtains memory, assembles and hashes
 * side by side, and compares the digest last. Bytes therefore reach the destination before they
 * are proven, and count only once the returned status is a success.
 */
#include "read/read_file.h"

#include <limits>
#include <new>
#include <string>

#include "format/digest.h"
#include "platform/invariant.h"
#include "platform/memory_map.h"

namespace plom {
namespace {

// `borrowing`, when given, gets the file's bytes in its cached block
// instead, where ChunkAssembly::can_borrow allows; nothing is allocated then.
Status read_entry(const MappedArchive& archive, const FileEntry& entry, BlockCache& cache,
                  const ContentAllocator& allocate, const RunOptions& options,
                  BlocksRead* blocks_read, FileContent* borrowing) {
  FilePlan plan = FilePlan::make(archive, entry, FilePlan::WHOLE_READ_ANNOUNCED_BYTES);
  const bool borrow = borrowing != nullptr && ChunkAssembly::can_borrow(plan);
  // A damaged plan gets no memory: its chunks are only checked, in order,
  // so that a failure they meet first is the one reported.
  uint8_t* destination = nullptr;
  if (plan.complete() && !borrow) {
    destination = allocate(plan.length());
    // Null is a failure only for a file with content; an empty file may get null and still goes on
    // to its digest check.
    if (destination == nullptr && plan.length() != 0) throw std::bad_alloc();
    if (destination != nullptr) platform::advise_filling(destination, size_t(plan.length()));
  }
  ChunkAssembly assembly(archive, plan, cache, 0, plan.chunks().size(),
                         {0, plan.length(), destination, borrow});
  DecodeWork work;
  work.yielded(plan.length());
  Sha256Hasher hasher;
  // Length of the leading part already hashed. The digest needs bytes in file order, so each call
  // below feeds only what complete_to() has gained: going from 100 to 250 hashes 150 bytes from
  // offset 100. With no content pointer nothing is hashed and this stays 0.
  uint64_t hashed = 0;
  Progress progress{0, 1, 0, plan.length()};
  auto keep_going = [&] { return options.observer == nullptr || options.observer->keep_going(progress); };

  Status assembled = assemble(assembly, options.threads, options.pool, work, keep_going, [&] {
    const uint8_t* content = borrow ? assembly.borrowed().data() : destination;
    if (content != nullptr && assembly.complete_to() > hashed) {
      hasher.update({content + hashed, size_t(assembly.complete_to() - hashed)});
      hashed = assembly.complete_to();
    }
    progress.bytes_done = hashed;
  });
  // Comes before the error is forwarded, so that a failed read still reports the blocks it went
  // through.
  if (blocks_read != nullptr) assembly.note_blocks_read(*blocks_read);
  PLOM_FORWARD_IF_ERROR(assembled);
  // An error met while checking the chunks takes precedence over the one that cut the plan short.
  if (!plan.complete()) {
    PLOM_INVARIANT(plan.stop().has_value(), "an incomplete plan read without failing");
    return fail(*plan.stop());
  }
  PLOM_FORWARD_IF_ERROR(check_digest(entry, entry.path(), hasher.finish()));
  if (borrow) {
    borrowing->bytes = assembly.borrowed();
    // The handle goes along with the span, which points into that block's memory.
    borrowing->block = assembly.borrowed_block();
  }
  return {};
}

ContentAllocator into_buffer(ByteBuffer& out) {
  return [&out](uint64_t length) -> uint8_t* {
    // Where size_t is narrower than 64 bits, the cast below would cut the length and give too
    // small a buffer.
    if (length > std::numeric_limits<size_t>::max()) return nullptr;
    try {
      out.resize(size_t(length));
    } catch (const std::bad_alloc&) {
      // read_entry turns this null into std::bad_alloc again, as it does for any allocator.
      return nullptr;
    }
    return out.data();
  };
}

}  // namespace

void FileContent::copy_into_buffer() {
  // Without a block, `bytes` is not borrowed and there is nothing to move. Otherwise the copy has
  // to come before the reset, since `bytes` points into the block until then.
  if (!block) return;
  buffer.clear();
  buffer.append(bytes);
  bytes = buffer.span();
  block.reset();
}

void FileContent::clear() {
  bytes = {};
  block.reset();
  buffer.clear();
}

Status check_digest(const FileEntry& entry, std::string_view path, const Sha256Digest& actual) {
  if (entry.sha256 == actual) return {};
  return fail(ArchiveError("Hash mismatch for " + std::string(path) + ": expected " + hex_encode(entry.sha256) +
                           ", got " + hex_encode(actual)));
}

Status read_file(const MappedArchive& archive, const FileEntry& entry, BlockCache& cache,
                 ContentDestination destination, const RunOptions& options, BlocksRead* blocks_read) {
  if (blocks_read != nullptr) blocks_read->clear();
  if (destination.allocate_ != nullptr) {
    return read_entry(archive, entry, cache, *destination.allocate_, options, blocks_read, nullptr);
  }
  FileContent* content = destination.content_;
  if (content != nullptr) content->clear();
  ByteBuffer& buffer = *destination.buffer_;
  buffer.clear();
  Status read = read_entry(archive, entry, cache, into_buffer(buffer), options, blocks_read, content);
  if (!read) {
    buffer.clear();
    if (content != nullptr) content->clear();
  } else if (content != nullptr && !content->block) {
    // The span is taken after the read because resizing the buffer can move its storage. A
    // borrowed block has already set `bytes`.
    content->bytes = buffer.span();
  }
  return read;
}

}  // namespace plom
