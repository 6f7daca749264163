// Opens the input as an archive and reads every file it lists: whole on one
// thread and on two, which must give the same content or the same error;
// then as a stream, then a range from its middle.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/container.h"
#include "fuzz_input.h"
#include "read/block_cache.h"
#include "read/file_reader.h"
#include "read/read_file.h"

namespace {

std::string read_or_error(const plom::MappedArchive& archive, const std::string& path,
                          plom::BlockCache& cache, unsigned threads) {
  plom::ByteBuffer content;
  auto entry = plom::find_file_entry(archive, path);
  if (!entry) return "error: " + entry.error().render();
  plom::Status read = plom::read_file(archive, **entry, cache, content, {threads});
  if (!read) return "error: " + read.error().render();
  return std::string(reinterpret_cast<const char*>(content.data()), content.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = plom::MappedArchive::open(plom::fuzz::write_archive(data, size));
  if (!archive) return 0;
  // As the module's functions read: a cache that keeps only the last block.
  plom::BlockCache one_thread(plom::BlockCache::LAST_BLOCK_ONLY);
  plom::BlockCache two_threads(plom::BlockCache::LAST_BLOCK_ONLY);
  std::vector<uint8_t> piece(4096);
  for (const plom::FileEntry& entry : archive->manifest().files) {
    const std::string path(entry.path());
    if (read_or_error(*archive, path, one_thread, 1) != read_or_error(*archive, path, two_threads, 2)) {
      std::fprintf(stderr, "reading %s on two threads differs from one\n", path.c_str());
      std::abort();
    }
    auto reader = plom::FileReader::open(*archive, path, two_threads, {2});
    if (!reader) continue;
    for (auto got = (*reader)->read(piece); got && *got != 0; got = (*reader)->read(piece)) {
    }
    (void)(*reader)->read_at((*reader)->size() / 2, piece);
  }
  return 0;
}
