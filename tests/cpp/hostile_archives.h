// Archives crafted to hurt a reader, made by the builder; shared by the
// hostile tests and the fuzz targets' seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "platform/units.h"

namespace plom::test {

// First a file whose content memory cannot hold: `copies` chunks, each the
// whole of one 8 MiB block (4,096 copies make 32 GiB from a few kilobytes);
// then a file of `frames` one-byte chunks, each at the end of an 8 MiB frame
// of its own, so that reading it decodes them all; then 512 small files.
// Extracted on several threads, the first file fails on the calling thread
// while workers still decode the second. Nothing past the first file is
// ever written: its digest is that of no content.
inline ArchiveBuilder exhausting_file_among_busy_workers(uint64_t copies, unsigned frames) {
  constexpr uint64_t FRAME = 8 * MiB;
  const std::string zeros(FRAME, '\0');
  ArchiveBuilder b;
  const uint64_t shared = b.add_block(zeros, Codec::zstd);
  std::vector<uint64_t> copied;
  for (uint64_t i = 0; i < copies; ++i) copied.push_back(b.add_chunk(shared, 0, FRAME, 0));
  b.add_file_entry("large", "", copied).size = copies * FRAME;
  std::vector<uint64_t> ends;
  for (unsigned i = 0; i < frames; ++i) {
    ends.push_back(b.add_chunk(b.add_block(zeros, Codec::zstd), FRAME - 1, 1, 1));
  }
  b.add_file_entry("busy", std::string(frames, '\0'), ends);
  for (int block = 0; block < 8; ++block) {
    std::vector<std::pair<std::string, std::string>> small;
    for (int i = 0; i < 64; ++i) {
      small.emplace_back("small/" + std::to_string(block) + "/" + std::to_string(i), "small file");
    }
    b.add_shared_block(small);
  }
  return b;
}

}  // namespace plom::test
