// Extracts the input into a fresh output directory that holds links leading
// out of it, and stops on anything that appears outside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "format/container.h"
#include "fuzz_input.h"
#include "read/block_cache.h"
#include "read/extract.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = plom::MappedArchive::open(plom::fuzz::write_archive(data, size));
  if (!archive) return 0;

  const fs::path root = plom::fuzz::scratch_directory() / "extract";
  const fs::path output = root / "out";
  const fs::path elsewhere = root / "elsewhere";
  fs::remove_all(root);
  fs::create_directories(output);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, output / "a");
  fs::create_directory_symlink("..", output / "up");
  fs::create_symlink(elsewhere / "victim", output / "v");

  plom::BlockCache cache(plom::BlockCache::LAST_BLOCK_ONLY);  // as the module's functions extract
  (void)plom::extract_all(*archive, output.string(), cache);

  for (const auto& item : fs::directory_iterator(root)) {
    if (item.path() != output && item.path() != elsewhere) {
      std::fprintf(stderr, "extracted outside the output directory: %s\n", item.path().c_str());
      std::abort();
    }
  }
  if (!fs::is_empty(elsewhere)) {
    std::fprintf(stderr, "extracted through a link out of the output directory\n");
    std::abort();
  }
  return 0;
}
