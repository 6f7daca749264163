// What reading a stored file needs of a remote archive's bytes, block by
// block in the order it reads them, for fetching it ahead
// (ArchiveBytes::fetch_ahead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "format/container.h"

namespace plom {

// A block's length prefix and its payload as the block table records it, at
// most TRUSTED_BLOCK_SIZE of it: the prefix, read first, decides, and what
// lies past the recorded size is read as it comes.
ByteRange recorded_block_bytes(const BlockEntry& block);

// Appends the blocks of `entry`'s chunks from `first_chunk` on, each at the
// step (`major`, its last chunk) of a run of chunks in it; a block that the
// need before holds already (the neighbour of a small file) moves that
// need's step on instead. Stops at a chunk or block that cannot be found:
// reading stops there too.
void add_entry_needs(const MappedArchive& archive, const FileEntry& entry, uint64_t major, size_t first_chunk,
                     std::vector<Need>& needs);

// For a remote archive, the plan that fetches ahead what reading `entry`
// from `first_chunk` on needs, at steps (0, chunk); null for a mapped one,
// or when the rest lies in one block, which reading asks for at once.
std::unique_ptr<ArchiveBytes::FetchAhead> fetch_entry_ahead(const MappedArchive& archive, const FileEntry& entry,
                                                            size_t first_chunk);

}  // namespace plom
