// Extracts the input, on one thread and on two, each into a fresh output
// directory that holds links leading out of it; stops on anything that
// appears outside it, and on any difference between the two runs (their
// error, or the files they left).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "format/container.h"
#include "fuzz_input.h"
#include "read/block_cache.h"
#include "read/extract.h"

namespace fs = std::filesystem;

namespace {

// What one extraction did: its error, and every file it left, by path.
struct Outcome {
  std::string error;
  std::map<std::string, std::string> files;
  bool operator==(const Outcome&) const = default;
};

Outcome extract_on(const plom::MappedArchive& archive, unsigned threads) {
  // One place for every thread count: messages name the output path.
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
  Outcome outcome;
  if (plom::Status extracted = plom::extract_all(archive, output.string(), cache, {threads});
      !extracted) {
    outcome.error = extracted.error().render();
  }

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
  for (const auto& item : fs::recursive_directory_iterator(output)) {
    if (item.is_symlink() || !item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    outcome.files[fs::relative(item.path(), output).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = plom::MappedArchive::open(plom::fuzz::write_archive(data, size));
  if (!archive) return 0;
  if (!(extract_on(*archive, 1) == extract_on(*archive, 2))) {
    std::fprintf(stderr, "extracting on two threads differs from one\n");
    std::abort();
  }
  return 0;
}
