// Opens the input as an archive and reads every file it shows through a
// mount's reads (MountedFiles) at offsets and lengths drawn from the input,
// in order and out of order, next to the file read whole as `get` reads it:
// a read that succeeds hands out exactly the bytes of the whole file there,
// and never succeeds where the whole read failed, except before the end of
// a large file, which the digest cannot speak for yet.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <future>
#include <optional>
#include <string>

#include "format/container.h"
#include "format/digest.h"
#include "fuzz_input.h"
#include "mount/mounted_files.h"
#include "read/block_cache.h"
#include "read/read_file.h"

namespace {

constexpr size_t MAX_FILES = 8;
constexpr int READS_PER_FILE = 12;

// The input's own bytes pick the reads, so that its mutations move them.
class Draws {
 public:
  explicit Draws(uint64_t seed) : state_(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

 private:
  uint64_t state_;
};

std::optional<std::string> read_whole(const plom::MappedArchive& archive, const std::string& path) {
  plom::BlockCache cache(plom::BlockCache::LAST_BLOCK_ONLY);
  plom::ByteBuffer content;
  auto entry = plom::find_file_entry(archive, path);
  if (!entry || !plom::read_file(archive, **entry, cache, content)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(content.data()), content.size());
}

// The bytes of one mount read, or nothing for an error.
std::optional<std::string> mount_read(plom::MountedFiles& files, size_t file, uint64_t offset, size_t length) {
  std::promise<std::optional<std::string>> result;
  files.read(file, offset, length, [&](plom::Result<std::span<const uint8_t>> bytes) {
    if (!bytes) {
      result.set_value(std::nullopt);
    } else {
      result.set_value(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
  });
  return result.get_future().get();
}

[[noreturn]] void differ(const std::string& path, uint64_t offset, size_t length, const char* how) {
  std::fprintf(stderr, "mount read of %s at %llu, %zu bytes: %s\n", path.c_str(),
               static_cast<unsigned long long>(offset), length, how);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = plom::MappedArchive::open(plom::fuzz::write_archive(data, size));
  if (!archive) return 0;
  Draws draws(plom::crc32({data, size}) | uint64_t(size) << 32);
  plom::BlockCache cache(4 * plom::MiB);
  plom::MountedFiles files(*archive, cache, unsigned(1 + draws.below(2)));
  const auto& entries = archive->manifest().files;
  size_t tried = 0;
  for (size_t file = 0; file < entries.size() && tried < MAX_FILES; ++file) {
    const plom::FileEntry& entry = entries[file];
    const std::string path(entry.path());
    // As the mount shows them: an entry that a later one of its path hides is not.
    if (archive->find_file(path) != file) continue;
    ++tried;
    const std::optional<std::string> whole = read_whole(*archive, path);
    const uint64_t shown = entry.size;  // the size the file system shows
    const uint64_t drawn = std::min<uint64_t>(shown, uint64_t(1) << 40);  // as far as offsets go
    uint64_t next = 0;
    for (int r = 0; r < READS_PER_FILE; ++r) {
      uint64_t offset = 0;
      switch (draws.below(4)) {
        case 0: offset = next; break;  // on from the last read
        case 1: offset = draws.below(drawn + 2); break;  // anywhere, or just past
        case 2: offset = drawn - std::min<uint64_t>(drawn, draws.below(5000)); break;  // near the end
        default: offset = 0;
      }
      const size_t choices[] = {1, 4096, 128 * 1024, size_t(draws.below(300000))};
      const size_t length = choices[draws.below(4)];
      const std::optional<std::string> got = mount_read(files, file, offset, length);
      if (!got) continue;
      next = offset + got->size();
      const bool reaches_end = length >= shown - std::min(offset, shown);
      if (whole) {
        if (whole->size() != shown) differ(path, offset, length, "served a file of another size");
        const std::string expected = offset >= whole->size() ? std::string() : whole->substr(offset, length);
        if (*got != expected) differ(path, offset, length, "bytes differ from the whole read's");
      } else if (reaches_end || shown <= plom::MountedFiles::WHOLE_READ_LIMIT) {
        differ(path, offset, length, "succeeded where the whole read failed");
      }
    }
  }
  return 0;
}
