// Opens the input as an archive and reads every file it lists.
#include <cstddef>
#include <cstdint>

#include "format/container.h"
#include "fuzz_input.h"
#include "read/block_cache.h"
#include "read/read_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = plom::MappedArchive::open(plom::fuzz::write_archive(data, size));
  if (!archive) return 0;
  plom::BlockCache cache(plom::BlockCache::LAST_BLOCK_ONLY);  // as the module's functions read
  plom::ByteBuffer content;
  for (const plom::FileEntry& entry : archive->manifest().files) {
    (void)plom::read_file(*archive, entry.path, cache, content);
  }
  return 0;
}
