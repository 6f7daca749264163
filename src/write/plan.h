// The pack plan: every file, chunk and block of the archive with the stored
// bytes of each block, built in memory before the output is touched. Small
// files share blocks closed at CHUNK_SIZE; large files get one block per
// CHUNK_SIZE chunk.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/buffer.h"
#include "write/collect.h"
#include "write/policy.h"

namespace plom {

inline constexpr uint64_t UNASSIGNED_BLOCK = ~uint64_t(0);

struct PackPlan {
  std::vector<FileEntry> files;
  std::vector<ChunkEntry> chunks;
  std::vector<BlockEntry> blocks;
  std::vector<ByteBuffer> payloads;  // payloads[i] belongs to blocks[i]
};

Result<PackPlan> build_pack_plan(const std::vector<InputFile>& inputs);

}  // namespace plom
