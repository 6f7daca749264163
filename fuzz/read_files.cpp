// Opens the input as an archive and reads every file it lists: whole on one
// thread and on two, which must give the same content or the same error;
// then as a stream, then a range from its middle. Verifying the archive, on
// one thread and on two, must name the same files with the same errors:
// exactly those whose whole read fails.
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
#include "read/verify.h"

namespace {

// Each failing file's position and error, in order; or the error that
// stopped verification.
std::string verified(const plom::MappedArchive& archive, unsigned threads) {
  plom::BlockCache cache(plom::BlockCache::LAST_BLOCK_ONLY);
  auto failures = plom::verify_files(archive, cache, {threads});
  if (!failures) return "stopped: " + failures.error().render();
  std::string shown;
  for (const plom::FileFailure& failure : *failures) {
    shown += std::to_string(failure.position) + " " + failure.error.render() + "\n";
  }
  return shown;
}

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
  const std::string verified_on_one = verified(*archive, 1);
  if (verified_on_one != verified(*archive, 2)) {
    std::fprintf(stderr, "verifying on two threads differs from one\n");
    std::abort();
  }
  std::string failing_reads;
  const auto& files = archive->manifest().files;
  for (size_t position = 0; position < files.size(); ++position) {
    const plom::FileEntry& entry = files[position];
    plom::ByteBuffer content;
    if (plom::Status read = plom::read_file(*archive, entry, one_thread, content); !read) {
      failing_reads += std::to_string(position) + " " + read.error().render() + "\n";
    }
  }
  if (verified_on_one != failing_reads) {
    std::fprintf(stderr, "verifying names other files or errors than reading each:\n%s---\n%s",
                 verified_on_one.c_str(), failing_reads.c_str());
    std::abort();
  }
  for (const plom::FileEntry& entry : files) {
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
