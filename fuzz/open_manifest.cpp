// Decodes the input as a manifest body, then opens it as a whole archive and
// answers list and info from it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/container.h"
#include "format/manifest.h"
#include "fuzz_input.h"
#include "read/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)plom::decode_manifest(std::span<const uint8_t>(data, size));

  const std::string path = plom::fuzz::write_archive(data, size);
  auto archive = plom::MappedArchive::open(path);
  if (!archive) return 0;
  (void)plom::list_files(*archive);
  (void)plom::archive_info(*archive, path);
  return 0;
}
