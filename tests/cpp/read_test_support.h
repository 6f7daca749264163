// Shared by the read-side tests: opening a built archive, reading one file
// as text or as its rendered error, and moving a block to the archive's end.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive_builder.h"
#include "format/container.h"
#include "read/block_cache.h"
#include "read/read_file.h"
#include "test_support.h"

namespace plom::test {

// Every way a read may run: on one thread first, then on several, the last
// from a pool that could start none of its threads.
inline std::vector<RunOptions> every_run(ProgressObserver* observer = nullptr) {
  std::vector<RunOptions> runs;
  for (unsigned threads : {1u, 2u, 3u, 8u}) runs.push_back({threads, observer});
  runs.push_back({8, observer, &pool_that_started_no_thread()});
  return runs;
}

inline MappedArchive open_archive(const std::string& path) {
  auto archive = MappedArchive::open(path);
  if (!archive) throw std::runtime_error("test archive did not open: " + archive.error().render());
  return std::move(archive).value();
}

inline MappedArchive open_built(const ArchiveBuilder& builder, const TempDir& dir,
                                const std::string& name = "a.plom") {
  return open_archive(builder.write(dir / name));
}

inline std::string as_text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// read_file of the entry stored under `path`, or why there is none.
inline Status read_path(const MappedArchive& archive, std::string_view path, BlockCache& cache,
                        ContentDestination destination, const RunOptions& options = {},
                        BlocksRead* blocks_read = nullptr) {
  auto entry = find_file_entry(archive, path);
  PLOM_FORWARD_IF_ERROR(entry);
  return read_file(archive, **entry, cache, destination, options, blocks_read);
}

// The file's content, or "error: " and the error as Python would show it.
inline std::string read_or_error(const MappedArchive& archive, std::string_view path,
                                 BlockCache& cache) {
  ByteBuffer out;
  Status read = read_path(archive, path, cache, out);
  if (!read) return "error: " + read.error().render();
  return as_text(out.span());
}

// The same, read in place (FileContent).
inline std::string read_in_place_or_error(const MappedArchive& archive, std::string_view path,
                                          BlockCache& cache) {
  FileContent content;
  Status read = read_path(archive, path, cache, content);
  if (!read) return "error: " + read.error().render();
  return as_text(content.bytes);
}

// Points block `block` at `distance` bytes before the archive's end. Offsets
// live in the manifest, so the archive's length settles after a round or two.
inline void place_block_before_end(ArchiveBuilder& builder, size_t block, uint64_t distance) {
  for (int round = 0; round < 8; ++round) {
    const uint64_t target = builder.bytes().size() - distance;
    if (builder.blocks[block].offset == target) return;
    builder.blocks[block].offset = target;
  }
  throw std::runtime_error("test block offset did not settle");
}

}  // namespace plom::test
