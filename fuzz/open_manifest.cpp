// Decodes the input as a manifest body, then opens it as a whole archive and
// answers list, info and the per-entry listing from it, and resolves each of
// its symbolic links.
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/container.h"
#include "format/manifest.h"
#include "fuzz_input.h"
#include "read/link_resolution.h"
#include "read/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)plom::decode_manifest(std::span<const uint8_t>(data, size));

  const std::string path = plom::fuzz::write_archive(data, size);
  auto archive = plom::MappedArchive::open(path);
  if (!archive) return 0;
  (void)plom::list_files(*archive);
  (void)plom::archive_info(*archive, path);
  (void)plom::list_entries(*archive);
  if (const auto& tree = archive->manifest().tree) {
    plom::LinkResolver resolver(archive->manifest());
    for (size_t i = 0; i < tree->links.size(); ++i) (void)resolver.resolve(i);
  }
  return 0;
}
