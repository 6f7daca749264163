// Writes the fuzz targets' seed corpus: small trees packed into archives,
// and archives crafted to hurt a reader, one archive a file in the
// directory given.
//
//   fuzz_seeds CORPUS_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostile_archives.h"
#include "write/pack.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // path, contents
};

std::string repeated(const std::string& text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

// Pseudo-random bytes that zstd cannot shrink, so a block is stored as is.
std::string noise(size_t count) {
  std::string out(count, '\0');
  uint32_t state = 12345;
  for (auto& c : out) c = char((state = state * 1103515245 + 12345) >> 16);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  const fs::path trees = corpus / "trees";
  const std::vector<Tree> samples = {
      {"empty", {}},
      {"one", {{"a.txt", "abc"}}},
      {"empty_file", {{"empty", ""}}},
      {"nested", {{"docs/readme.txt", "read me\n"}, {"docs/a/b/c.txt", "deep"}, {"top", "t"}}},
      {"shared_block", {{"x/1.txt", repeated("one ", 50)}, {"x/2.txt", repeated("two ", 50)},
                        {"y/3.bin", noise(200)}}},
      {"stored_raw", {{"noise.bin", noise(600)}}},
      {"large", {{"big.txt", repeated("a line of text\n", 4400)}}},
      // Past what a mount reads whole: streamed, in a few small zstd blocks.
      {"streamed", {{"big.txt", repeated("a line of text\n", 400000)}}},
      {"executable", {{"run.sh", "#!/bin/sh\necho hi\n"}}},
      // Packed with dedup: the copies' chunks point at the first copy's bytes.
      {"deduplicated", {{"a/1.txt", repeated("one ", 50)}, {"b/1.txt", repeated("one ", 50)},
                        {"a/big.txt", repeated("a line of text\n", 4400)},
                        {"b/big.txt", repeated("a line of text\n", 4400)}}},
      // Packed with random access: a shared block of several frames.
      {"random_access", {{"1.txt", repeated("first ", 3000)}, {"2.txt", ""}, {"3.txt", repeated("third ", 3000)},
                         {"4.txt", repeated("fourth ", 3000)}, {"5.txt", "last"}}},
  };
  for (const Tree& tree : samples) {
    const fs::path dir = trees / tree.name;
    fs::create_directories(dir);
    for (const auto& [path, contents] : tree.files) {
      fs::create_directories((dir / path).parent_path());
      std::ofstream(dir / path, std::ios::binary) << contents;
    }
    if (tree.name == "executable") {
      fs::permissions(dir / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    }
    plom::PackSettings settings;
    settings.dedup = tree.name == "deduplicated";
    settings.random_access = tree.name == "random_access";
    auto packed = plom::pack(dir.string(), (corpus / (tree.name + ".plom")).string(), {}, settings);
    if (!packed) {
      std::fprintf(stderr, "packing %s: %s\n", tree.name.c_str(), packed.error().render().c_str());
      return 1;
    }
  }
  fs::remove_all(trees);
  // A file that fails on the calling thread while workers decode the next,
  // scaled down so that the seed itself stays within the fuzzers' memory
  // limits; mutations reach the rest.
  plom::test::exhausting_file_among_busy_workers(1, 2).write((corpus / "exhausting.plom").string());
  // A whole tree: modes and times, an empty directory, links within it (one
  // a chain, one dangling) and a hard link, for mutations to turn hostile.
  plom::test::ArchiveBuilder whole;
  for (const char* path : {"lib/libx.so.1.2.3", "lib/again", "bin/run"}) {
    plom::FileEntry& file = whole.add_file(path, "contents");
    file.has_metadata = true;
    file.permissions = path[0] == 'b' ? 04755 : 0640;
    file.mtime_ns = 1600000000123456789;
  }
  whole.tree = plom::TreeMetadata{
      {{"lib", 0755, 1}, {"bin", 0555, 2}, {"empty", 0700, 3}},
      {{"lib/libx.so", "libx.so.1", 4}, {"lib/libx.so.1", "libx.so.1.2.3", 5}, {"dangling", "lib/gone", 6}},
      {{1, 0}}};
  whole.write((corpus / "tree.plom").string());
  return 0;
}
