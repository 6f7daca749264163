/*
 * Turns a file's chunk list into an ordered list of block ranges by looking up each chunk and then
 * its block in the manifest, and hands that list to the archive's fetch-ahead.
 */
#include "read/block_needs.h"

#include <algorithm>

namespace plom {

ByteRange recorded_block_bytes(const BlockEntry& block) {
  return {block.offset, LENGTH_FIELD_SIZE + std::min(block.stored_size, TRUSTED_BLOCK_SIZE)};
}

void add_entry_needs(const MappedArchive& archive, const FileEntry& entry, uint64_t major, size_t first_chunk,
                     std::vector<Need>& needs) {
  const Manifest& manifest = archive.manifest();
  for (size_t c = first_chunk; c < entry.chunk_ids.size(); ++c) {
    auto chunk = archive.find_chunk(entry.chunk_ids.begin()[c]);
    if (!chunk) return;
    auto block = archive.find_block(manifest.chunks[*chunk].block_id);
    if (!block) return;
    const ByteRange bytes = recorded_block_bytes(manifest.blocks[*block]);
    const NeedStep step{major, c};
    // Only the last need is compared, so chunks in blocks A, A, B, A give three needs, with A's
    // first one ending at chunk 1. That need may come from an earlier entry, since callers can
    // append several to one list.
    if (!needs.empty() && needs.back().range.offset == bytes.offset && needs.back().range.length == bytes.length) {
      needs.back().last = step;
    } else {
      needs.push_back({bytes, step});
    }
  }
}

std::unique_ptr<ArchiveBytes::FetchAhead> fetch_entry_ahead(const MappedArchive& archive, const FileEntry& entry,
                                                            size_t first_chunk) {
  if (!archive.bytes().fetched()) return nullptr;
  std::vector<Need> needs;
  add_entry_needs(archive, entry, 0, first_chunk, needs);
  if (needs.size() < 2) return nullptr;
  return archive.bytes().fetch_ahead(needs);
}

}  // namespace plom
