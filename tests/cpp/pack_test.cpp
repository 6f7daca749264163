/*
 * Packs small trees made on the spot and checks the archive in two independent ways: by parsing
 * its bytes with plain loads, and by reading the files back through the archive reader. The usual
 * path runs from a packed directory through the parser to a rebuilt map of paths and contents,
 * which is compared with what is on disk. Parsing has to succeed before the rebuild, which relies
 * on the parsed blocks and the manifest's entries having the same order. The failure tests compare
 * the previous output byte for byte, and several also list its directory to find leftovers.
 */
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/coding.h"
#include "format/container.h"
#include "format/digest.h"
#include "format/manifest.h"
#include "platform/clock.h"
#include "platform/units.h"
#include "read/block_cache.h"
#include "read/read_file.h"
#include "test_support.h"
#include "write/block_compressor.h"
#include "write/collect.h"
#include "write/pack.h"

namespace plom {
namespace {

namespace fs = std::filesystem;
using test::read_whole_file;
using test::TempDir;
using test::write_file;

using test::as_bytes;

// Does no bounds check: callers establish that the position and the width of the load lie within
// the string.
const uint8_t* at(const std::string& bytes, uint64_t position) {
  return reinterpret_cast<const uint8_t*>(bytes.data()) + position;
}

std::string text_bytes(size_t count, int seed) {
  // Repetitive, so it compresses well, and fixed by count and seed. With seed 4 the first line,
  // "entry 4:0", takes 10 bytes with its newline, so the second is "entry 4:10" and the third
  // "entry 4:21".
  std::string out;
  while (out.size() < count) out += "entry " + std::to_string(seed) + ":" + std::to_string(out.size() % 89) + "\n";
  // Usually cuts the last line short, so that sizes are exact to the byte.
  out.resize(count);
  return out;
}

// Every zstd frame in `compressed`, decoded and joined.
std::string zstd_decode(const std::string& compressed) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::string decoded;
  char chunk[65536];
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{chunk, sizeof chunk, 0};
    size_t result = ZSTD_decompressStream(context, &output, &input);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
    // return. The break below ends the loop on an error instead.
    EXPECT_FALSE(ZSTD_isError(result)) << ZSTD_getErrorName(result);
    decoded.append(chunk, output.pos);
    // Used-up input is not enough to stop: a completely filled chunk may mean that the decoder
    // still holds output. The end of a frame does not stop the loop either, so a following frame
    // is decoded too.
    if (ZSTD_isError(result) || (input.pos == input.size && output.pos < output.size)) break;
  }
  ZSTD_freeDCtx(context);
  return decoded;
}

struct ParsedBlock {
  // Where the block's 4-byte length prefix starts, not its payload; the manifest's offsets are
  // compared with this.
  uint64_t offset;
  // The bytes as stored, still compressed if the manifest's entry says so.
  std::string payload;
};

// An archive read back with plain little-endian loads, apart from the
// manifest body, which the manifest decoder turns into entries. The
// container's layout as doc/FORMAT.md gives it.
struct ParsedArchive {
  uint64_t manifest_offset = 0;
  uint64_t backup_manifest_offset = 0;
  // In file order. Once parsing has passed, blocks[i] belongs to manifest.blocks[i].
  std::vector<ParsedBlock> blocks;
  Manifest manifest;
};

// Fills `out` as it goes, and a failed ASSERT returns only from here, leaving it partly filled.
// Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE before using the result. Both ends of
// the creation time range are allowed.
void parse_archive(const std::string& bytes, uint64_t created_from, uint64_t created_to, ParsedArchive& out) {
  // Keeps the fixed loads below inside the string, and the subtraction that finds the footer from
  // wrapping around.
  ASSERT_GE(bytes.size(), HEADER_SIZE + FOOTER_SIZE);
  EXPECT_EQ(bytes.substr(0, 8), "PLOM0001");
  EXPECT_EQ(load_u32_le(at(bytes, 8)), 0u);
  EXPECT_EQ(load_u32_le(at(bytes, 12)), 1u);
  out.manifest_offset = load_u64_le(at(bytes, 16));
  EXPECT_EQ(load_u64_le(at(bytes, 24)), 80u);
  out.backup_manifest_offset = load_u64_le(at(bytes, 32));
  EXPECT_EQ(load_u64_le(at(bytes, 40)), 0u);
  EXPECT_GE(load_u64_le(at(bytes, 48)), created_from);
  EXPECT_LE(load_u64_le(at(bytes, 48)), created_to);
  EXPECT_EQ(load_u64_le(at(bytes, 56)), 1u);
  EXPECT_EQ(load_u64_le(at(bytes, 64)), 0u);
  // Covers the 72 bytes before it, creation time included, so two archives made at different times
  // differ here as well.
  EXPECT_EQ(load_u64_le(at(bytes, 72)), crc32(as_bytes(bytes.substr(0, 72))));

  const uint64_t footer = bytes.size() - FOOTER_SIZE;
  EXPECT_EQ(bytes.substr(footer, 8), "PLOMEND1");
  // The footer repeats both manifest offsets, and they have to agree with the header's.
  EXPECT_EQ(load_u64_le(at(bytes, footer + 8)), out.manifest_offset);
  EXPECT_EQ(load_u64_le(at(bytes, footer + 16)), out.backup_manifest_offset);
  EXPECT_EQ(load_u64_le(at(bytes, footer + 24)), 0u);
  EXPECT_EQ(load_u64_le(at(bytes, footer + 32)), 0u);

  // The blocks run without gaps from 80 up to the manifest.
  uint64_t position = HEADER_SIZE;
  while (position < out.manifest_offset) {
    // Checked before the length is loaded, and again with the length added, so a wrong length ends
    // the test instead of carrying the loop past the manifest.
    ASSERT_LE(position + 4, out.manifest_offset);
    uint64_t length = load_u32_le(at(bytes, position));
    ASSERT_LE(position + 4 + length, out.manifest_offset);
    out.blocks.push_back({position, bytes.substr(position + 4, length)});
    // The length does not count its own 4 bytes: a block at 80 with a 10-byte payload is followed
    // by one at 94.
    position += 4 + length;
  }
  // The loop cannot step past the manifest, so this fails only when the manifest's offset lies
  // before the end of the header.
  ASSERT_EQ(position, out.manifest_offset);

  // The envelope, then the same bytes again, then the footer.
  ASSERT_LE(out.manifest_offset + 4, footer);
  uint64_t envelope_length = load_u32_le(at(bytes, out.manifest_offset));
  // The length counts the flags byte, so it is at least 1; with 0 the body length below would wrap
  // around.
  ASSERT_GE(envelope_length, 1u);
  ASSERT_EQ(out.backup_manifest_offset, out.manifest_offset + 4 + envelope_length);
  // Leaves no room for stray bytes between the second copy and the footer.
  ASSERT_EQ(out.backup_manifest_offset + 4 + envelope_length, footer);
  EXPECT_EQ(bytes.substr(out.backup_manifest_offset, 4 + envelope_length),
            bytes.substr(out.manifest_offset, 4 + envelope_length));
  uint8_t flags = uint8_t(bytes[out.manifest_offset + 4]);
  // The body starts after the 4-byte length and the flags byte, hence 5 bytes in and one byte
  // shorter than the envelope.
  std::string body = bytes.substr(out.manifest_offset + 5, envelope_length - 1);
  if (flags & ENVELOPE_ZSTD_FLAG) body = zstd_decode(body);
  auto manifest = decode_manifest(as_bytes(body));
  ASSERT_TRUE(manifest) << manifest.error().render();
  out.manifest = std::move(*manifest);

  ASSERT_EQ(out.manifest.blocks.size(), out.blocks.size());
  for (size_t i = 0; i < out.blocks.size(); ++i) {
    const BlockEntry& block = out.manifest.blocks[i];
    // Ids equal positions, which lets the tests use a chunk's block_id directly as an index.
    EXPECT_EQ(block.id, i);
    EXPECT_EQ(block.offset, out.blocks[i].offset);
    EXPECT_EQ(block.stored_size, out.blocks[i].payload.size());
    // Taken over the stored payload, before any decompression.
    EXPECT_EQ(block.checksum, crc32(as_bytes(out.blocks[i].payload)));
  }
}

// Every stored file rebuilt from the parsed blocks, by path.
std::map<std::string, std::string> stored_files(const ParsedArchive& archive) {
  // Each block is decoded once, up front, because several chunks, and with deduplication several
  // files, may be cut from the same one.
  std::vector<std::string> decoded;
  for (size_t i = 0; i < archive.blocks.size(); ++i) {
    const BlockEntry& block = archive.manifest.blocks[i];
    decoded.push_back(block.codec == Codec::zstd ? zstd_decode(archive.blocks[i].payload) : archive.blocks[i].payload);
    // Also catches a compressed payload that ends early, which the decoder loop itself does not
    // report.
    EXPECT_EQ(decoded.back().size(), block.raw_size);
  }
  std::map<std::string, std::string> files;
  for (const FileEntry& file : archive.manifest.files) {
    // Makes the map entry before any chunk is added, so an empty file still appears, with empty
    // contents.
    std::string& contents = files[std::string(file.path())];
    for (uint64_t chunk_id : file.chunk_ids) {
      const ChunkEntry& chunk = archive.manifest.chunks.at(chunk_id);
      // A chunk entry belongs to one file even where its block holds other files' bytes or is
      // shared with a copy.
      EXPECT_EQ(chunk.file_id, file.file_id);
      // The offset counts from the start of the decoded block. substr shortens a range that runs
      // past the block's end; the digest below then no longer matches.
      contents += decoded.at(chunk.block_id).substr(chunk.offset, chunk.length);
    }
    EXPECT_EQ(file.sha256, sha256(as_bytes(contents))) << file.path();
  }
  return files;
}

// What a pack of `root` should hold: every regular file below it.
std::map<std::string, std::string> files_on_disk(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file has to be ruled out separately.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      // generic_string gives forward slashes on every platform, the form the archive's paths have.
      files[fs::relative(entry.path(), root).generic_string()] = read_whole_file(entry.path().string());
    }
  }
  return files;
}

// Packs and parses, checking the fixed fields on the way.
void pack_and_parse(const std::string& input_dir, const std::string& output, ParsedArchive& parsed,
                    const RunOptions& options = {}, const PackSettings& settings = {}) {
  // Without a fixed creation time, clock readings before and after bracket the one the archive
  // holds. With a fixed one both bounds are equal, so the header must hold exactly that value.
  uint64_t before = settings.created.value_or(platform::unix_time_seconds());
  auto packed = pack(input_dir, output, options, settings);
  uint64_t after = settings.created.value_or(platform::unix_time_seconds());
  ASSERT_TRUE(packed) << packed.error().render();
  ASSERT_NO_FATAL_FAILURE(parse_archive(read_whole_file(output), before, after, parsed));
}

// Reads every file back through the archive reader.
void expect_reader_returns(const std::string& archive_path, const std::map<std::string, std::string>& files) {
  auto archive = MappedArchive::open(archive_path);
  ASSERT_TRUE(archive) << archive.error().render();
  // Together with finding every path below, equal counts rule out entries that were never on disk.
  EXPECT_EQ(archive->manifest().files.size(), files.size());
  BlockCache cache(8 * MiB);
  // One buffer and one cache serve all the reads, so bytes left over from an earlier, longer file
  // would show up as a mismatch.
  ByteBuffer out;
  for (const auto& [path, contents] : files) {
    auto entry = find_file_entry(*archive, path);
    ASSERT_TRUE(entry) << path << ": " << entry.error().render();
    auto read = read_file(*archive, **entry, cache, out);
    ASSERT_TRUE(read) << path << ": " << read.error().render();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), contents) << path;
  }
}

TEST(PackTest, WritesTheWholeContainer) {
  TempDir dir;
  std::string root = dir / "in";
  // 65536 bytes is the largest size that this test still counts as small. The twenty files come to
  // 1310720 bytes, more than one shared block takes before it closes and less than two.
  for (int i = 0; i < 20; ++i) write_file(root + "/small/" + std::to_string(i) + ".txt", text_bytes(65536, i));
  write_file(root + "/small/noise", test::random_bytes(1000, 7));
  write_file(root + "/small/empty", "");
  // One byte more than a full chunk, so its second chunk holds a single byte; log.txt below fills
  // two chunks exactly.
  write_file(root + "/big.bin", test::random_bytes(1048577, 8));
  write_file(root + "/log.txt", text_bytes(2 * 1048576, 99));
  // Zeros would compress very well, yet the block is expected as stored, so the choice cannot rest
  // on the contents alone.
  write_file(root + "/movie.mp4", std::string(100000, '\0'));
  fs::permissions(root + "/big.bin", fs::perms::owner_exec, fs::perm_options::add);

  ParsedArchive parsed;
  ASSERT_NO_FATAL_FAILURE(pack_and_parse(root, dir / "out.plom", parsed));
  const Manifest& manifest = parsed.manifest;
  const std::map<std::string, std::string> expected = files_on_disk(root);
  EXPECT_EQ(stored_files(parsed), expected);
  for (const FileEntry& file : manifest.files) {
#ifdef _WIN32
    EXPECT_EQ(file.permissions, 420u) << file.path();  // no executable bits on Windows
#else
    // 493 is 0755 and 420 is 0644. Only the owner's execute bit was added to big.bin, and the
    // entry is expected to have it for group and others too.
    EXPECT_EQ(file.permissions, file.path() == "big.bin" ? 493u : 420u) << file.path();
#endif
  }

  // Small files first, in shared blocks that close once they reach 1048576
  // bytes (the walk order decides which file does it); then large files,
  // chunk by chunk.
  ASSERT_EQ(manifest.files.size(), 25u);
  size_t small_count = 0;
  while (small_count < manifest.files.size() && manifest.files[small_count].size <= 65536) ++small_count;
  // 20 texts, the noise and the empty file. The count stops at the first large file, so 22 also
  // shows that no small file comes after one.
  EXPECT_EQ(small_count, 22u);
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    EXPECT_EQ(manifest.files[i].file_id, i);
    // Size divided by the chunk size, rounded up: 1048577 + 1048575 is 2097152, which gives 2
    // chunks. An empty file has one chunk all the same.
    EXPECT_EQ(manifest.files[i].chunk_ids.size(), i < small_count ? 1u : (manifest.files[i].size + 1048575) / 1048576);
  }
  // One chunk per small file puts the small files' chunks first in the list. Block ids count from
  // 0, so the last one's id plus 1 is the number of shared blocks.
  uint64_t shared_blocks = manifest.chunks[small_count - 1].block_id + 1;
  ASSERT_EQ(shared_blocks, 2u);
  for (uint64_t b = 0; b < shared_blocks; ++b) {
    const ChunkEntry* last = nullptr;
    for (size_t c = 0; c < small_count; ++c) {
      if (manifest.chunks[c].block_id == b) last = &manifest.chunks[c];
    }
    ASSERT_NE(last, nullptr);
    uint64_t raw_size = manifest.blocks[b].raw_size;
    // The last chunk ends where the block ends, with no unused bytes behind it.
    EXPECT_EQ(last->offset + last->length, raw_size);
    // The final shared block closes because the small files run out, so it may be of any size. An
    // earlier one must have reached 1048576 bytes with its last file and not before.
    if (b + 1 < shared_blocks) {
      EXPECT_GE(raw_size, 1048576u);
      EXPECT_LT(last->offset, 1048576u);
    }
  }
  EXPECT_EQ(manifest.blocks[0].codec, Codec::zstd);

  std::map<std::string, std::vector<Codec>> large_codecs;
  for (size_t i = small_count; i < manifest.files.size(); ++i) {
    for (uint64_t chunk_id : manifest.files[i].chunk_ids) {
      // Goes from file to chunk to block, since the codec is recorded for the block. The list
      // keeps the chunks' order.
      large_codecs[std::string(manifest.files[i].path())].push_back(manifest.blocks[manifest.chunks[chunk_id].block_id].codec);
    }
  }
  EXPECT_EQ(large_codecs, (std::map<std::string, std::vector<Codec>>{
                              {"big.bin", {Codec::store, Codec::store}},
                              {"log.txt", {Codec::zstd, Codec::zstd}},
                              {"movie.mp4", {Codec::store}},
                          }));
  ASSERT_NO_FATAL_FAILURE(expect_reader_returns(dir / "out.plom", expected));
}

TEST(PackTest, EmptyInputDirGivesTheSmallestArchive) {
  TempDir dir;
  // Directories alone leave no entry in the archive.
  fs::create_directories(dir / "in/only/dirs");
  ParsedArchive parsed;
  ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", dir / "out.plom", parsed));
  // The 80-byte header, two envelopes of 24 bytes each at 80 and 104, and the 40-byte footer from
  // 128 on.
  EXPECT_EQ(fs::file_size(dir / "out.plom"), 168u);
  EXPECT_EQ(parsed.manifest_offset, 80u);
  EXPECT_EQ(parsed.backup_manifest_offset, 104u);
  EXPECT_TRUE(parsed.manifest.files.empty());
  EXPECT_TRUE(parsed.manifest.chunks.empty());
  EXPECT_TRUE(parsed.blocks.empty());
}

TEST(PackTest, EmptyFilesReadBack) {
  TempDir dir;
  write_file(dir / "in/a/empty", "");
  write_file(dir / "in/b/empty", "");
  write_file(dir / "in/c", "");
  ParsedArchive parsed;
  ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", dir / "out.plom", parsed));
  // The three empty files share one block without any bytes, and the CRC-32 of no bytes is 0.
  ASSERT_EQ(parsed.manifest.blocks.size(), 1u);
  EXPECT_EQ(parsed.manifest.blocks[0].codec, Codec::store);
  EXPECT_EQ(parsed.manifest.blocks[0].checksum, 0u);
  ASSERT_NO_FATAL_FAILURE(expect_reader_returns(dir / "out.plom", files_on_disk(dir / "in")));
}

TEST(PackTest, OutputThatCannotBeCreated) {
  TempDir dir;
  write_file(dir / "in/a", "a");
  fs::create_directories(dir / "a-directory");
  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {dir / "missing/out.plom",
       "creating " + (dir / "missing/out.plom") + ": " + test::os_error_text("No such file or directory (os error 2)", 3)},
      {dir / "a-directory",
       "creating " + (dir / "a-directory") + ": " + test::os_error_text("Is a directory (os error 21)", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto packed = pack(dir / "in", c.output);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().render(), c.message);
  }
  // The missing parent directory must not have been made on the way to the error, nor anything
  // left in the directory given as output.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_empty(dir / "a-directory"));
}

TEST(PackTest, WriteFailureIsTheSystemErrorAlone) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs a device that refuses every write";
  TempDir dir;
  fs::create_directories(dir / "empty");
  // Random bytes do not shrink, so the payload is about as large in the archive as on disk.
  write_file(dir / "large/big.bin", test::random_bytes(200000));
  // The empty archive fails when the writer's buffer is flushed; the large
  // payload on its way past the buffer.
  for (const std::string& input_dir : {dir / "empty", dir / "large"}) {
    SCOPED_TRACE(input_dir);
    auto packed = pack(input_dir, "/dev/full");
    ASSERT_FALSE(packed);
    // The whole message: no path and no "creating" in front, unlike the errors from opening the
    // output.
    EXPECT_EQ(packed.error().render(), "No space left on device (os error 28)");
  }
}

TEST(PackTest, FailureBeforeCreationLeavesTheOutputAlone) {
  TempDir dir;
  struct Case {
    std::string input_dir;
    std::string message;
  };
  std::vector<Case> cases = {
      {dir / "missing", "IO error for operation on " + (dir / "missing") + ": " +
                            test::os_error_text("No such file or directory (os error 2)", 2) + ": " +
                            test::os_error_text("No such file or directory (os error 2)", 2)},
  };
#ifndef _WIN32
  // Two names that differ only by a backslash, which Windows file names cannot hold.
  cases.push_back({dir / "clash", "Two input files map to archive path a/b"});
  write_file(dir / "clash/a/b", "1");
  // On POSIX the backslash is part of one file name, so this is a second file, next to the
  // directory a. Its archive path comes out as a/b, the same as the first one's.
  write_file(dir / "clash/a\\b", "2");
  // A file whose read fails whoever asks, root included.
  if (fs::exists("/proc/self/mem")) cases.push_back({"/proc/self/mem", "reading : Input/output error (os error 5)"});
#endif
  const std::string previous = "an earlier archive\n" + test::random_bytes(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_dir);
    // Written anew for each case, so damage done by one cannot carry over into the next.
    write_file(dir / "out.plom", previous);
    auto packed = pack(c.input_dir, dir / "out.plom");
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().render(), c.message);
    EXPECT_EQ(read_whole_file(dir / "out.plom"), previous);
  }
}

TEST(PackTest, OutputInsideTheInputIsReplacedCompletely) {
  TempDir dir;
  write_file(dir / "in/a.txt", "a");
  // An existing output is collected before it is overwritten; a new one
  // never holds itself.
  const std::string previous = test::random_bytes(3 * MiB, 5);
  write_file(dir / "in/old.plom", previous);
  ParsedArchive old_parsed;
  ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", dir / "in/old.plom", old_parsed));
  // The archive holds the old contents of the very file it replaced, so these were read before the
  // replacement took place.
  EXPECT_EQ(stored_files(old_parsed), (std::map<std::string, std::string>{{"a.txt", "a"}, {"old.plom", previous}}));

  ParsedArchive new_parsed;
  ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", dir / "in/new.plom", new_parsed));
  std::map<std::string, std::string> stored = stored_files(new_parsed);
  // By now the input holds a.txt and the archive that the first pack left as old.plom; the output
  // of this pack is not among them.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.count("new.plom"), 0u);
}

// An archive's bytes with the header's creation time, and the header CRC
// that covers it, zeroed.
std::string without_creation_time(std::string bytes) {
  // Too short to have a header: returned as it is, so the caller's comparison still sees the
  // difference.
  if (bytes.size() < HEADER_SIZE) return bytes;
  // The same positions that parse_archive loads: the time at 48 and the CRC at 72. Clearing the
  // time alone would leave the CRCs different.
  std::fill(bytes.begin() + 48, bytes.begin() + 56, '\0');
  std::fill(bytes.begin() + 72, bytes.begin() + 80, '\0');
  return bytes;
}

// A tree with several shared blocks, empty files, and large files of several
// chunks, compressible or not; MIXED_TREE_FILES of them.
constexpr size_t MIXED_TREE_FILES = 66;
void write_mixed_tree(const std::string& root) {
  // Sizes from 0 to 59000 bytes, 1770000 in all, so more than one shared block at 1048576 bytes
  // each. The first of them is empty, like the three files below.
  for (int i = 0; i < 60; ++i) write_file(root + "/small/" + std::to_string(i) + ".txt", text_bytes(1000 * i, i));
  for (int i = 0; i < 3; ++i) write_file(root + "/empty/" + std::to_string(i), "");
  // Three full chunks and one of 5 bytes.
  write_file(root + "/noise.bin", test::random_bytes(3 * 1048576 + 5, 3));
  write_file(root + "/log.txt", text_bytes(4 * 1048576, 4));
  // Just over the small-file size, so it is a large file with a single chunk.
  write_file(root + "/photo.jpg", test::random_bytes(70000, 5));
}

// Blocks made at the large-block level hold less than LARGE_BLOCK_SIZE and
// one more small file or chunk: readers trust them and keep them whole.
static_assert(LARGE_BLOCK_SIZE + std::max(CHUNK_SIZE, SMALL_READ_LIMIT) <= CACHED_BLOCK_LIMIT);
static_assert(CACHED_BLOCK_LIMIT <= TRUSTED_BLOCK_SIZE);

TEST(PackTest, SameBytesForEveryThreadCount) {
  TempDir dir;
  write_mixed_tree(dir / "in");
  // At the large-block level, the large files' chunks share blocks too.
  for (const PackSettings& settings : {PackSettings{}, PackSettings{.level = LARGE_BLOCK_LEVEL}}) {
    SCOPED_TRACE(settings.level);
    ParsedArchive parsed;
    // The run with one thread is the reference. It is checked against the disk and the reader; the
    // others then need only have the same bytes.
    ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", dir / "1.plom", parsed, RunOptions{1}, settings));
    EXPECT_EQ(stored_files(parsed), files_on_disk(dir / "in"));
    ASSERT_NO_FATAL_FAILURE(expect_reader_returns(dir / "1.plom", files_on_disk(dir / "in")));
    const std::string sequential = without_creation_time(read_whole_file(dir / "1.plom"));
    // The last from a pool that could start none of its threads.
    for (RunOptions run : {RunOptions{2}, RunOptions{3}, RunOptions{8},
                           RunOptions{8, nullptr, &test::pool_that_started_no_thread()}}) {
      SCOPED_TRACE(run.pool != nullptr ? "no thread started" : std::to_string(run.threads));
      // Two of the runs have 8 threads; the "n" gives the one with the pool a file of its own.
      const std::string output = dir / (std::to_string(run.threads) + (run.pool ? "n" : "") + ".plom");
      auto packed = pack(dir / "in", output, run, settings);
      ASSERT_TRUE(packed) << packed.error().render();
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both archives when they differ.
      EXPECT_TRUE(without_creation_time(read_whole_file(output)) == sequential);
    }
  }
}

TEST(PackTest, DeduplicatedCopiesReadBackAndTakeNoBlocksOfTheirOwn) {
  TempDir dir;
  const std::string large = text_bytes(3 * 1048576 + 100, 1);
  // Chunks are cut every 1048576 bytes from the start of a file, so the shared beginning gives the
  // same first two chunks as in large.txt, and the 5000 bytes after it form a third.
  const std::string other_large = large.substr(0, 2 * 1048576) + text_bytes(5000, 2);  // two equal chunks
  for (const char* copy : {"one", "two", "three"}) {
    const std::string root = dir / ("in/" + std::string(copy));
    // One copy of these comes to 870000 bytes, which fits a single shared block; three copies
    // would need more than one.
    for (int i = 0; i < 30; ++i) write_file(root + "/small/" + std::to_string(i) + ".txt", text_bytes(2000 * i, i));
    write_file(root + "/empty", "");
    write_file(root + "/large.txt", large);
  }
  write_file(dir / "in/other.txt", other_large);
  write_file(dir / "in/unique.txt", "only once");
  const std::map<std::string, std::string> files = files_on_disk(dir / "in");

  // The same tree without deduplication, to compare the numbers of entries and the archive size
  // with.
  ParsedArchive plain;
  ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", dir / "plain.plom", plain, RunOptions{2}));
  std::string sequential;
  for (unsigned threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(threads);
    const std::string output = dir / (std::to_string(threads) + ".plom");
    ParsedArchive parsed;
    ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", output, parsed, RunOptions{threads}, PackSettings{.dedup = true}));
    EXPECT_EQ(stored_files(parsed), files);
    ASSERT_NO_FATAL_FAILURE(expect_reader_returns(output, files));
    // Set on the first round, the one with a single thread; the later rounds are compared with it.
    if (sequential.empty()) sequential = without_creation_time(read_whole_file(output));
    EXPECT_TRUE(without_creation_time(read_whole_file(output)) == sequential);
    // Every file keeps its own entry and chunks; the copies' chunks point
    // at the first copy's blocks: one copy of the small files' bytes, and
    // the large file's four chunks plus the other file's last.
    EXPECT_EQ(parsed.manifest.files.size(), plain.manifest.files.size());
    EXPECT_EQ(parsed.manifest.chunks.size(), plain.manifest.chunks.size());
    std::set<uint64_t> large_blocks;
    std::set<uint64_t> small_blocks;
    // Sorts the block ids by the size of the file that uses them. The sets drop repeats, so they
    // count distinct blocks however many chunks point at each.
    for (const FileEntry& file : parsed.manifest.files) {
      for (uint64_t chunk_id : file.chunk_ids) {
        (file.size > SMALL_FILE_LIMIT ? large_blocks : small_blocks).insert(parsed.manifest.chunks.at(chunk_id).block_id);
      }
    }
    // large.txt has three full chunks and one of 100 bytes, 4 blocks for its three copies;
    // other.txt adds only its last chunk.
    EXPECT_EQ(large_blocks.size(), 5u);
    EXPECT_EQ(small_blocks.size(), 1u);
    EXPECT_LT(fs::file_size(output) * 2, fs::file_size(dir / "plain.plom"));
  }
}

TEST(PackTest, SortedWithAFixedTimeGivesTheSameBytesForEveryWalkOrder) {
  TempDir dir;
  // Written in opposite orders; on file systems that list in creation order
  // the walks differ too.
  const std::vector<std::string> names = {"b/2", "a", "c/1/x", "b/1", "large.txt"};
  // Each small file holds its own name, so contents that ended up under the wrong path would be
  // noticed.
  for (const std::string& name : names) write_file(dir / ("one/" + name), name == "large.txt" ? text_bytes(200000, 1) : name);
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    write_file(dir / ("two/" + *name), *name == "large.txt" ? text_bytes(200000, 1) : *name);
  }
  // The fixed time makes the header and its CRC equal too, so whole files can be compared below
  // without blanking anything.
  const PackSettings settings{.sort = true, .created = 1234567890};
  for (const char* tree : {"one", "two"}) {
    ParsedArchive parsed;
    ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / tree, dir / (std::string(tree) + ".plom"), parsed, RunOptions{2}, settings));
    std::vector<std::string> order;
    for (const FileEntry& file : parsed.manifest.files) order.emplace_back(file.path());
    // large.txt is last by name as well as by size, so this order agrees with small files being
    // written before large ones.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b/1", "b/2", "c/1/x", "large.txt"}));
  }
  const std::string one = read_whole_file(dir / "one.plom");
  EXPECT_EQ(load_u64_le(at(one, 48)), 1234567890u);
  EXPECT_TRUE(one == read_whole_file(dir / "two.plom"));
}

// Calls `action` with the number of the call, and goes on while it says so.
class CallbackObserver : public ProgressObserver {
 public:
  // The tests pass lambdas that refer to their own local variables, so those have to outlive the
  // observer.
  explicit CallbackObserver(std::function<bool(int, const Progress&)> action) : action_(std::move(action)) {}
  // Counted before the action runs, so the first report has number 1.
  bool keep_going(const Progress& progress) override { return action_(++calls_, progress); }
  int calls() const { return calls_; }

 private:
  std::function<bool(int, const Progress&)> action_;
  int calls_ = 0;
};

// Every entry of a directory, by name.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order; sorting makes the result fit for comparison.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PackTest, TreeTooLargeForOneManifestFailsBeforeAnyBlock) {
  TempDir dir;
  for (int i = 0; i < 100; ++i) write_file(dir / ("in/d" + std::to_string(i % 7) + "/f" + std::to_string(i)), "x");
  struct Case {
    uint64_t limit;
    std::string message_start;
  };
  // Both limits are built from the least size per file. The first has room for 50 files, so the
  // 51st breaks it; the second passes 100 files with 10 bytes to spare.
  const Case cases[] = {
      // The walk stops once the files found could not fit.
      {50 * LEAST_MANIFEST_BYTES_PER_FILE,
       "Too many files for one archive: 51 files need a manifest of at least " +
           std::to_string(51 * LEAST_MANIFEST_BYTES_PER_FILE) + " bytes, more than "},
      // The whole tree passes the walk's bound, not the exact string table
      // and entries.
      {100 * LEAST_MANIFEST_BYTES_PER_FILE + 10, "Too many files for one archive: 100 files need a manifest of at least "},
  };
  const std::string previous = "an earlier archive";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    write_file(dir / "out/old.plom", previous);
    for (unsigned threads : {1u, 2u}) {
      CallbackObserver observer([](int, const Progress& progress) {
        // Holds for every report, so no file contents may have been processed before the limit is
        // noticed.
        EXPECT_EQ(progress.bytes_done, 0u);
        return true;
      });
      auto packed = pack(dir / "in", dir / "out/old.plom", RunOptions{threads, &observer},
                         PackSettings{.manifest_limit = c.limit});
      ASSERT_FALSE(packed);
      const std::string message = packed.error().render();
      // Only the beginning and the end of the message are compared, since the exact size needed in
      // the second case is not spelled out here.
      EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start);
      EXPECT_TRUE(message.ends_with("bytes, more than " + std::to_string(c.limit))) << message;
      EXPECT_EQ(read_whole_file(dir / "out/old.plom"), previous);
      // The old output is the one entry left, so no partial file stays behind either.
      EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.plom"});
    }
  }
  // Just enough room: the same tree packs.
  auto packed = pack(dir / "in", dir / "out/old.plom", RunOptions{2}, PackSettings{.manifest_limit = 100000});
  ASSERT_TRUE(packed) << packed.error().render();
}

TEST(PackTest, FailureWhileWritingLeavesTheOldOutputAndNoPartialFile) {
  struct Case {
    std::string name;
    unsigned threads;
    // Runs at each progress report, given the path of the last large file
    // in walk order; false stops the pack.
    std::function<bool(int, const Progress&, const std::string& last_large)> on_progress;
    std::string message;  // "{last}" stands for that file's archive path
  };
  const Case cases[] = {
      // With one thread the last large file is opened only after the other
      // large files' blocks have been written, and the walk has listed every
      // file once the total counts them all.
      {"a read error midway", 1,
       [](int, const Progress& progress, const std::string& last_large) {
         // May run on several reports: removing a file that is already gone just returns false.
         if (progress.files_total == MIXED_TREE_FILES) fs::remove(last_large);
         return true;
       },
       "reading {last}: " + test::os_error_text("No such file or directory (os error 2)", 2)},
      {"stopped by the observer", 1, [](int call, const Progress&, const std::string&) { return call < 3; },
       "interrupted"},
      {"stopped by the observer, with threads", 4,
       [](int call, const Progress&, const std::string&) { return call < 3; }, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input_dir = dir / "in";
    write_mixed_tree(input_dir);
    const std::string previous = "an earlier archive\n" + test::random_bytes(5000);
    write_file(dir / "out/old.plom", previous);
    // A walk of its own, to learn which large file the pack will reach last. The tree is not
    // changed in between, so both walks are taken to list it in the same order.
    auto collected = collect_input_files(input_dir);
    ASSERT_TRUE(collected);
    // The first case waits for exactly this total before it removes the file; with another count
    // it would never act.
    ASSERT_EQ(collected->size(), MIXED_TREE_FILES);
    InputFile last_large;
    for (size_t i = 0; i < collected->size(); ++i) {
      // Overwritten at each large file, so the last one in walk order remains.
      if (collected->listed_size(i) > SMALL_FILE_LIMIT) last_large = collected->file(i);
    }
    CallbackObserver observer(
        [&](int call, const Progress& progress) { return c.on_progress(call, progress, last_large.source_path); });
    auto packed = pack(input_dir, dir / "out/old.plom", RunOptions{c.threads, &observer});
    ASSERT_FALSE(packed);
    std::string message = c.message;
    // "reading " is 8 characters long and "{last}" is 6. The real path is known only now, after
    // the walk.
    if (message.starts_with("reading {last}")) message.replace(8, 6, last_large.archive_path);
    EXPECT_EQ(packed.error().render(), message);
    // Holds in both directions: a stop by the observer has this kind, and the read error does not.
    EXPECT_EQ(packed.error().kind() == ErrorKind::interrupted, message == "interrupted");
    EXPECT_GE(observer.calls(), 1);
    EXPECT_EQ(read_whole_file(dir / "out/old.plom"), previous);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.plom"});
  }
}

TEST(PackTest, WriteRefusedMidwayLeavesTheOldOutputAndNoPartialFile) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX file size limit";
#else
  // A file size limit refuses writes past it, as a full device would.
  TempDir dir;
  // Random data does not shrink, so the archive has to grow past the limit of 1048576 bytes set
  // below.
  write_file(dir / "in/data.bin", test::random_bytes(3 * 1048576, 9));
  const std::string previous = "an earlier archive";
  write_file(dir / "out/old.plom", previous);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit is lowered. The hard one stays as it was, which lets the process raise the
  // soft limit again.
  limited.rlim_cur = 1048576;
  // By default this signal ends the process when a write goes past the limit. Ignored, it lets the
  // write fail with an error that pack can return.
  auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The limit holds for the whole process, so nothing but the pack runs under it, and both
  // settings are restored before the checks, which may leave the test early.
  auto packed = pack(dir / "in", dir / "out/old.plom", RunOptions{2});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().render(), "File too large (os error 27)");
  EXPECT_EQ(read_whole_file(dir / "out/old.plom"), previous);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.plom"});
#endif
}

TEST(PackTest, ReplacedOutputKeepsItsModeAndANewOneGetsTheDefault) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and the umask are POSIX's";
#else
  TempDir dir;
  write_file(dir / "in/a", "a");
  // The umask can be read only by setting one, so it is replaced for a moment and put straight
  // back.
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  struct Case {
    std::optional<mode_t> existing_mode;
    mode_t expected_mode;
  };
  // With a umask of 022, the new file is expected to have 0666 & ~022, which is 0644.
  const Case cases[] = {{0600, 0600}, {0754, 0754}, {std::nullopt, 0666 & ~umask_now}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_mode);
    const std::string output = dir / "out.plom";
    // Clears away the archive of the previous case, so the one without an existing mode really
    // starts without a file. Removing a missing file is no error.
    fs::remove(output);
    if (c.existing_mode) {
      write_file(output, "old");
      // chmod is not subject to the umask, so the old file has exactly the mode of the case.
      ASSERT_EQ(::chmod(output.c_str(), *c.existing_mode), 0);
    }
    ParsedArchive parsed;
    ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", output, parsed));
    struct stat info;
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    // The mask leaves out the file type, which st_mode holds as well.
    EXPECT_EQ(info.st_mode & 07777, c.expected_mode);
  }
  // A link as the output: the file it leads to is replaced, the link stays.
  write_file(dir / "target.plom", "old");
  fs::create_symlink(dir / "target.plom", dir / "link.plom");
  ParsedArchive parsed;
  ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", dir / "link.plom", parsed));
  EXPECT_TRUE(fs::is_symlink(dir / "link.plom"));
  // pack_and_parse has already read a valid new archive through the link, so equal bytes show that
  // the target was replaced too.
  EXPECT_EQ(read_whole_file(dir / "target.plom"), read_whole_file(dir / "link.plom"));
#endif
}

TEST(PackTest, FileGrowingWhileReadIsStoredUpToItsSizeWhenOpened) {
  TempDir dir;
  const std::string original = text_bytes(3 * 1048576, 6);
  write_file(dir / "in/growing.txt", original);
  // Each report adds another mebibyte: read to its end, the file would
  // outrun the reader for as long as the reports go on.
  CallbackObserver observer([&](int call, const Progress&) {
    // A reader that did follow the file would still come to an end: at most 64 mebibytes are added
    // to the original 3.
    if (call <= 64) {
      std::ofstream(dir / "in/growing.txt", std::ios::app) << text_bytes(1048576, call);
    }
    return true;
  });
  ParsedArchive parsed;
  ASSERT_NO_FATAL_FAILURE(pack_and_parse(dir / "in", dir / "out.plom", parsed, RunOptions{1, &observer}));
  ASSERT_EQ(parsed.manifest.files.size(), 1u);
  // The size in the entry and the bytes stored must both be those from before the first addition.
  EXPECT_EQ(parsed.manifest.files[0].size, original.size());
  EXPECT_TRUE(stored_files(parsed)["growing.txt"] == original);
}

TEST(PackTest, ProgressCountsFilesAndBytesAgainstTheWalksTotals) {
  TempDir dir;
  write_mixed_tree(dir / "in");
  const std::map<std::string, std::string> files = files_on_disk(dir / "in");
  uint64_t total = 0;
  // Counted from the disk, independently of the walk whose totals are checked below.
  for (const auto& [path, contents] : files) total += contents.size();
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    Progress last;
    CallbackObserver observer([&](int, const Progress& progress) {
      // Compared with the report before, so the counts may stand still but not go back, with
      // several threads too.
      EXPECT_GE(progress.bytes_done, last.bytes_done);
      EXPECT_GE(progress.files_done, last.files_done);
      last = progress;
      return true;
    });
    auto packed = pack(dir / "in", dir / "out.plom", RunOptions{threads, &observer});
    ASSERT_TRUE(packed) << packed.error().render();
    EXPECT_EQ(last.files_total, files.size());
    EXPECT_EQ(last.bytes_total, total);
    // `last` still holds the final report, so one has to arrive after the last file is done, with
    // the counts equal to the totals.
    EXPECT_EQ(last.files_done, files.size());
    EXPECT_EQ(last.bytes_done, total);
  }
}

TEST(PackTest, KilledMidwayLeavesTheOldOutputAndNoPartialFile) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork and SIGKILL; on Windows a killed pack leaves its named partial file";
#else
  TempDir dir;
  write_mixed_tree(dir / "in");
  const std::string previous = "an earlier archive";
  write_file(dir / "out/old.plom", previous);
  // Carries a single byte from the child to the parent, which tells it when to kill.
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, never by returning into the test runner, which would otherwise
  // go on in two processes.
  if (child == 0) {
    // Tells the parent once blocks are being written, then dawdles.
    CallbackObserver observer([&](int call, const Progress&) {
      // Sent on the first report only. The pause after every report keeps the child busy long
      // enough to be killed before it finishes.
      if (call == 1) (void)!::write(started[1], "w", 1);
      ::usleep(100000);
      return true;
    });
    (void)pack(dir / "in", dir / "out/old.plom", RunOptions{2, &observer});
    ::_exit(0);
  }
  char signal_byte;
  // Blocks until the child has sent its byte, so the kill cannot come before the pack is under
  // way.
  ASSERT_EQ(::read(started[0], &signal_byte, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that had finished by itself would have exited with 0 and shown nothing; this makes
  // sure that the signal ended it.
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(started[0]);
  ::close(started[1]);
  EXPECT_EQ(read_whole_file(dir / "out/old.plom"), previous);
  // The killed process had no chance to clean up, so a partial file with a name in this directory
  // would still be listed.
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.plom"});
#endif
}

}  // namespace
}  // namespace plom
