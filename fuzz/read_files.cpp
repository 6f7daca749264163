// Opens the input as an archive and reads every file it lists: whole on two
// threads, then as a stream, then a range from its middle.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/container.h"
#include "fuzz_input.h"
#include "read/block_cache.h"
#include "read/file_reader.h"
#include "read/read_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = plom::MappedArchive::open(plom::fuzz::write_archive(data, size));
  if (!archive) return 0;
  plom::BlockCache cache(plom::BlockCache::LAST_BLOCK_ONLY);  // as the module's functions read
  plom::ByteBuffer content;
  plom::BlocksRead blocks_read;
  std::vector<uint8_t> piece(4096);
  for (const plom::FileEntry& entry : archive->manifest().files) {
    (void)plom::read_file(*archive, entry.path, cache, content, blocks_read, {2, nullptr});
    auto reader = plom::FileReader::open(*archive, entry.path, cache, {2, nullptr});
    if (!reader) continue;
    for (auto got = (*reader)->read(piece); got && *got != 0; got = (*reader)->read(piece)) {
    }
    (void)(*reader)->read_at((*reader)->size() / 2, piece);
  }
  return 0;
}
