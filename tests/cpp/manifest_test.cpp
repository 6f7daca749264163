/*
 * Checks the manifest format in both directions: models from ArchiveBuilder are encoded and
 * compared with bytes written by hand, while whole or damaged bytes are decoded and compared with
 * the expected fields or error text. A body is a head with the defaults, then the string, file,
 * chunk and block tables, and it may end in a TRv1 tree section. An envelope puts one flag byte
 * before the body, which follows stored or compressed. Several tests patch or cut the one-file
 * body at fixed positions, so a change in the width of an earlier field moves them all.
 */
#include "format/manifest.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/coding.h"
#include "format/container.h"
#include "format/digest.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::as_bytes;

// Reads two adjacent digits per byte and skips spaces and newlines between pairs. The inner step
// moves past the first digit and the loop's own step past the second, so a pair must not be split.
// A character that is not a hex digit at the start of a pair makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ' || hex[i] == '\n') continue;
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

// Bodies written by hand, as doc/FORMAT.md's "Example" gives them.
const std::string EMPTY_BODY = from_hex("4d 46 76 32 01 09 80 80 40 80 80 04 01 03 01 00 00 00 00");

// Position 15 starts the string table: 02 strings, then 00 for the empty directory and 05 with
// "a.txt". The file count follows at 23. Varints hold seven bits a byte, lowest first, so the
// permissions a4 03 are 36 + 3 * 128 = 420, and 80 80 40 in the head is 64 * 16384 = 1048576.
const std::string ONE_FILE_BODY = from_hex(
    "4d 46 76 32 01 09 80 80 40 80 80 04 01 03 01 02 00 05 61 2e 74 78 74 01 00 00 01 03 a4 03 00 00 "
    "ba 78 16 bf 8f 01 cf ea 41 41 40 de 5d ae 22 23 b0 03 61 a3 96 17 7a 9c b4 10 ff 61 f2 00 15 ad "
    "01 00 00 00 01 00 00 00 03 00 01 00 00 50 03 03 00 00 00 00 35 24 41 c2");

// The one-file example: a.txt holding "abc" in one stored block at 80.
ArchiveBuilder one_file_model() {
  ArchiveBuilder builder;
  builder.add_file("a.txt", "abc", Codec::store);
  // Group 0 is written as 00 at position 67, whereas no group at all gives 01, so the hand-written
  // bytes hold only with this value set.
  builder.packing[0].group = 0;
  return builder;
}

// Leaves the tree argument out, so a body from here ends with the block table even when the model
// carries a tree.
std::string body_of(const ArchiveBuilder& model) {
  return encode_manifest_body(model.files, model.chunks, model.blocks, manifest_settings(), model.packing);
}


// The head takes 15 bytes, and the four zeros after it are the counts of strings, files, chunks
// and blocks, which makes 19.
TEST(ManifestWorkedExample, EmptyManifestIs19BytesStoredUncompressed) {
  EXPECT_EQ(encode_manifest_body({}, {}, {}, manifest_settings()), EMPTY_BODY);
  auto envelope = encode_manifest({}, {}, {}, manifest_settings(), MANIFEST_ZSTD_LEVEL);
  ASSERT_TRUE(envelope.ok());
  // Adding a char puts one real zero byte in front, the flag of a stored body. The literal "\0"
  // would add nothing, as it converts to an empty string.
  EXPECT_EQ(*envelope, '\0' + EMPTY_BODY);
}

TEST(ManifestWorkedExample, OneFileBodyByteForByte) {
  ArchiveBuilder model = one_file_model();
  // The checksum takes eight bytes with the highest first: 00 00 00 00 35 24 41 c2 is 0x352441c2.
  // The offset 80 is the single byte 50 at position 77, which happens to equal the checksum's own
  // position in the body.
  EXPECT_EQ(model.blocks[0].checksum, 0x352441c2u);
  EXPECT_EQ(model.blocks[0].offset, 80u);
  EXPECT_EQ(body_of(model), ONE_FILE_BODY);
  // zstd at level 9 makes 97 bytes of these 88, so the body stays as it is.
  EXPECT_EQ(test::zstd_compress(ONE_FILE_BODY, MANIFEST_ZSTD_LEVEL).size(), 97u);
  auto envelope = encode_manifest(model.files, model.chunks, model.blocks, manifest_settings(), MANIFEST_ZSTD_LEVEL, model.packing);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->size(), 89u);
  EXPECT_EQ(*envelope, '\0' + ONE_FILE_BODY);
}


// Magic, version 1 and the nine bytes of defaults the packer writes: the
// string table starts at 15.
const std::string BODY_HEAD = from_hex("4d 46 76 32 01 09 80 80 40 80 80 04 01 03 01");

// Gives "decoded" on success, so a damaged body that is accepted shows up as a mismatch against
// the expected message.
std::string decode_error(const std::string& body) {
  auto manifest = decode_manifest(as_bytes(body));
  return manifest.ok() ? "decoded" : manifest.error().render();
}

TEST(ManifestDecode, DamagedBodiesFailWithTheirMessage) {
  // Positions in the one-file body: file entry at 24, digest 32..63, chunk
  // count 64, requested codec 66, group 67, chunk table 68, block table 74,
  // block codec 76, checksum 80..87.
  const std::string one = ONE_FILE_BODY;
  // The string table has two entries, so 0 and 1 are the valid indexes. Position 26 holds the name
  // index and 25 the directory index; both changes keep the body's length, so nothing but the
  // range check can fail.
  std::string name_out_of_range = one;
  name_out_of_range[26] = 0x02;
  std::string directory_out_of_range = one;
  directory_out_of_range[25] = 0x07;
  // Eight bytes of FF and a final 7F carry 63 bits, so this is 2^63 - 1 in nine bytes. Used as the
  // string count at 15, it moves the next read to 15 + 9 = 24, the offset in the message.
  const std::string huge = from_hex("ff ff ff ff ff ff ff ff 7f");
  struct Case {
    std::string body;
    std::string message;
  };
  // Offsets in the messages are where the failing read starts: cutting before the file count
  // reports 23, and an overlong varint reports 5, not the byte where it became too long. A cut at
  // 31 loses the byte before the digest too, yet the message names the digest. The string length
  // of 2^64 - 1 must be compared with the bytes left, because adding it to the position would wrap
  // around and pass.
  const Case cases[] = {
      {"", "Manifest too short"},
      {"MFv2", "Manifest too short"},
      {"MFv3" + one.substr(4), "Invalid manifest magic"},
      {"mfv2" + one.substr(4), "Invalid manifest magic"},
      {"MFv2" + from_hex("00") + one.substr(5), "Unknown manifest version: 0"},
      {"MFv2" + from_hex("02") + one.substr(5), "Unknown manifest version: 2"},
      {"MFv2" + from_hex("ff") + one.substr(5), "Unknown manifest version: 255"},
      {"MFv2" + from_hex("01"), "Unexpected end of data reading varint at offset 5"},
      {"MFv2" + from_hex("01 ff ff ff ff ff ff ff ff ff 80"), "Varint too large at offset 5"},
      {one.substr(0, 12), "Unexpected end of data reading byte at offset 12"},
      {one.substr(0, 13), "Unexpected end of data reading varint at offset 13"},
      {one.substr(0, 14), "Unexpected end of data reading byte at offset 14"},
      {BODY_HEAD, "Unexpected end of data reading varint at offset 15"},
      {BODY_HEAD + from_hex("01 05") + "ab", "String table entry extends beyond data"},
      {BODY_HEAD + from_hex("01 ff ff ff ff ff ff ff ff ff 01") + "ab",
       "String table entry extends beyond data"},
      {BODY_HEAD + from_hex("02 00 01"), "String table entry extends beyond data"},
      {BODY_HEAD + from_hex("01 01 ff"),
       "Invalid UTF-8 in string table: invalid utf-8 sequence of 1 bytes from index 0"},
      {BODY_HEAD + from_hex("02 01 61 03 78 e2 82"),
       "Invalid UTF-8 in string table: incomplete utf-8 byte sequence from index 1"},
      {one.substr(0, 23), "Unexpected end of data reading varint at offset 23"},
      {one.substr(0, 30), "Unexpected end of data reading varint at offset 30"},
      {one.substr(0, 31), "File entry sha256 extends beyond data"},
      {one.substr(0, 63), "File entry sha256 extends beyond data"},
      {one.substr(0, 64), "Unexpected end of data reading varint at offset 64"},
      {one.substr(0, 65), "Unexpected end of data reading varint at offset 65"},
      {one.substr(0, 66), "Unexpected end of data reading byte at offset 66"},
      {one.substr(0, 67), "Unexpected end of data reading varint at offset 67"},
      {name_out_of_range, "File entry 0 name index 2 out of range (2 strings)"},
      {directory_out_of_range, "File entry 0 directory index 7 out of range (2 strings)"},
      {one.substr(0, 68), "Unexpected end of data reading varint at offset 68"},
      {one.substr(0, 72), "Unexpected end of data reading varint at offset 72"},
      {one.substr(0, 74), "Unexpected end of data reading varint at offset 74"},
      {one.substr(0, 76), "Unexpected end of data reading byte at offset 76"},
      {one.substr(0, 79), "Unexpected end of data reading varint at offset 79"},
      {one.substr(0, 80), "Block entry checksum extends beyond data"},
      {one.substr(0, 87), "Block entry checksum extends beyond data"},
      // Counts far beyond what the bytes could hold end where the data ends,
      // without reserving for them first.
      {BODY_HEAD + huge, "Unexpected end of data reading varint at offset 24"},
      {BODY_HEAD + from_hex("00") + huge, "Unexpected end of data reading varint at offset 25"},
      {one.substr(0, 64) + huge, "Unexpected end of data reading varint at offset 73"},
      {BODY_HEAD + from_hex("00 00") + huge, "Unexpected end of data reading varint at offset 26"},
      {BODY_HEAD + from_hex("00 00 00") + huge, "Unexpected end of data reading varint at offset 27"},
  };
  for (const auto& c : cases) {
    // The body is printed as hex on failure because many cases hold bytes that are not text.
    EXPECT_EQ(decode_error(c.body), c.message) << hex_encode(as_bytes(c.body));
  }
}

// Decodes the hand-written bytes and not the encoder's output, so an error made alike by encoder
// and decoder cannot cancel out.
TEST(ManifestDecode, OneFileExampleReadsBackItsModel) {
  auto manifest = decode_manifest(as_bytes(ONE_FILE_BODY));
  ASSERT_TRUE(manifest.ok()) << manifest.error().render();
  EXPECT_EQ(manifest->chunk_size, 1048576u);
  EXPECT_EQ(manifest->small_file_limit, 65536u);
  EXPECT_EQ(manifest->codec, Codec::zstd);
  EXPECT_EQ(manifest->compression_level, 3u);
  EXPECT_EQ(manifest->mode, "balanced");
  ASSERT_EQ(manifest->files.size(), 1u);
  const FileEntry& file = manifest->files[0];
  EXPECT_EQ(file.path(), "a.txt");
  EXPECT_EQ(file.size, 3u);
  // This is the SHA-256 of "abc", the same 32 bytes that stand at 32..63 of the body.
  EXPECT_EQ(hex_encode(file.sha256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file.chunk_ids, std::vector<uint64_t>{0});
  EXPECT_EQ(file.file_id, 0u);
  // 420 is 0644 in octal. Without the metadata flag the stored number is given back unmasked.
  EXPECT_EQ(file.permissions, 420u);
  EXPECT_FALSE(file.has_metadata);
  ASSERT_EQ(manifest->chunks.size(), 1u);
  const ChunkEntry& chunk = manifest->chunks[0];
  EXPECT_EQ(std::vector<uint64_t>({chunk.id, chunk.file_id, chunk.offset, chunk.length,
                                   chunk.block_id}),
            std::vector<uint64_t>({0, 0, 0, 3, 0}));
  ASSERT_EQ(manifest->blocks.size(), 1u);
  const BlockEntry& block = manifest->blocks[0];
  EXPECT_EQ(block.id, 0u);
  EXPECT_EQ(block.codec, Codec::store);
  EXPECT_EQ(block.offset, 80u);
  EXPECT_EQ(block.stored_size, 3u);
  EXPECT_EQ(block.raw_size, 3u);
  EXPECT_EQ(block.checksum, 0x352441c2u);

  // Bytes after the block table that do not begin a tree section are ignored, and the tables
  // before them must read the same.
  auto with_junk = decode_manifest(as_bytes(ONE_FILE_BODY + "trailing junk"));
  ASSERT_TRUE(with_junk.ok());
  EXPECT_EQ(with_junk->files[0].path(), "a.txt");
  EXPECT_EQ(with_junk->blocks[0].checksum, 0x352441c2u);
}

// A stored defaults length of 0 must not make the decoder skip the fields, since they still follow
// it. Nine FF bytes give 63 bits, so only the lowest bit of the tenth byte counts and 01 and 7F
// agree. The last four zeros are the empty tables.
TEST(ManifestDecode, DefaultsAreReadFieldByField) {
  // defaults_length 0 is ignored; nine FF then 01 or 7F both give 2^64 - 1;
  // 80 00 is a non-minimal zero; codec 7 and mode 0 are not the known bytes.
  std::string body = "MFv2" + from_hex(
                                  "01 00 ff ff ff ff ff ff ff ff ff 01 ff ff ff ff ff ff ff ff ff 7f"
                                  " 07 80 00 00 00 00 00 00");
  auto manifest = decode_manifest(as_bytes(body));
  ASSERT_TRUE(manifest.ok()) << manifest.error().render();
  EXPECT_EQ(manifest->chunk_size, UINT64_MAX);
  EXPECT_EQ(manifest->small_file_limit, UINT64_MAX);
  EXPECT_EQ(manifest->codec, Codec::store);
  EXPECT_EQ(manifest->compression_level, 0u);
  EXPECT_EQ(manifest->mode, "fast");
}

// The decoder must not sort. Ids are differences from the entry before: fe ff .. 01 is 2^64 - 2,
// so the second chunk is 5 - 2 = 3, and f9 ff .. 01 is 2^64 - 7, so the second block is 9 - 7 = 2.
// Block offsets work the same way: 64 is 100, and f6 ff .. 01 takes 10 off, which leaves 90.
TEST(ManifestDecode, KeepsStoredOrderOfChunksAndBlocks) {
  // Chunks 5 then 3, blocks 9 then 2 (deltas wrapping below zero).
  std::string body = BODY_HEAD + from_hex(
                                 "00 00"
                                 " 02 05 00 00 00 00  fe ff ff ff ff ff ff ff ff 01 00 00 00 00"
                                 " 02 09 01 64 00 00 00 00 00 00 00 00 00 00"
                                 "    f9 ff ff ff ff ff ff ff ff 01 00 f6 ff ff ff ff ff ff ff ff 01"
                                 "    00 00 00 00 00 00 00 00 00 00");
  auto manifest = decode_manifest(as_bytes(body));
  ASSERT_TRUE(manifest.ok()) << manifest.error().render();
  ASSERT_EQ(manifest->chunks.size(), 2u);
  EXPECT_EQ(manifest->chunks[0].id, 5u);
  EXPECT_EQ(manifest->chunks[1].id, 3u);
  ASSERT_EQ(manifest->blocks.size(), 2u);
  EXPECT_EQ(manifest->blocks[0].id, 9u);
  EXPECT_EQ(manifest->blocks[0].codec, Codec::zstd);
  EXPECT_EQ(manifest->blocks[0].offset, 100u);
  EXPECT_EQ(manifest->blocks[1].id, 2u);
  EXPECT_EQ(manifest->blocks[1].codec, Codec::store);
  EXPECT_EQ(manifest->blocks[1].offset, 90u);
}

// Encodes and decodes `files` alone and gives the string table's bytes and
// the paths read back.
struct PathsRoundTrip {
  std::string string_table;
  std::vector<std::string> paths;
};

// Finds the end of the string table by walking it with read_varint, apart from the decoder under
// test. For "a.txt" the count 2 at 15 leads to 16, the empty string to 17, and the length 5 to 18
// + 5 = 23, so the table is the eight bytes from 15 to 22.
PathsRoundTrip round_trip_paths(const std::vector<std::string>& paths) {
  ArchiveBuilder model;
  for (const auto& path : paths) model.add_file_entry(path, "", {});
  std::string body = body_of(model);
  PathsRoundTrip result;
  // The string table runs from 15 up to the file count.
  size_t end = 15;
  auto count = read_varint(as_bytes(body), end);
  end = count->next;
  for (uint64_t i = 0; i < count->value; ++i) {
    auto length = read_varint(as_bytes(body), end);
    end = length->next + length->value;
  }
  result.string_table = body.substr(15, end - 15);
  auto manifest = decode_manifest(as_bytes(body));
  EXPECT_TRUE(manifest.ok());
  for (const auto& file : manifest->files) result.paths.emplace_back(file.path());
  return result;
}

TEST(ManifestPaths, SplitIntoSharedDirectoryAndName) {
  struct Case {
    std::vector<std::string> paths;
    std::string string_table;
    std::vector<std::string> read_back;
  };
  // Each path is cut at its last slash, and strings enter the table at first use, directory before
  // name. The third case needs four strings for three files, because "d" and "a" are shared and
  // the bare "a" adds the empty directory. An empty directory is joined without a slash, so "/top"
  // comes back as "top", while an empty name keeps the slash of "dir/".
  const Case cases[] = {
      {{"a.txt"}, from_hex("02 00 05") + "a.txt", {"a.txt"}},
      {{"x/y/z"}, from_hex("02 03") + "x/y" + from_hex("01") + "z", {"x/y/z"}},
      {{"d/a", "d/b", "a"},
       from_hex("04 01") + "d" + from_hex("01") + "a" + from_hex("01") + "b" + from_hex("00"),
       {"d/a", "d/b", "a"}},
      {{"/top"}, from_hex("02 00 03") + "top", {"top"}},
      {{"dir/"}, from_hex("02 03") + "dir" + from_hex("00"), {"dir/"}},
  };
  for (const auto& c : cases) {
    PathsRoundTrip result = round_trip_paths(c.paths);
    EXPECT_EQ(result.string_table, c.string_table) << c.paths[0];
    EXPECT_EQ(result.paths, c.read_back);
  }
}

TEST(ManifestEncode, RequestedCodecAndGroupBytes) {
  struct Case {
    std::optional<Codec> requested_codec;
    std::optional<int64_t> group;
    std::string bytes;  // requested codec byte, then the zigzag group
  };
  // The codec byte is 0 for none and otherwise one more than the block codec byte, so store is 1
  // and zstd 2. Zigzag maps 5 to 10 and -3 to 5. A missing group is written as 01, which is also
  // the zigzag form of -1.
  const Case cases[] = {
      {std::nullopt, std::nullopt, from_hex("00 01")},
      {Codec::store, 0, from_hex("01 00")},
      {Codec::zstd, std::nullopt, from_hex("02 01")},
      {std::nullopt, 5, from_hex("00 0a")},
      {std::nullopt, -3, from_hex("00 05")},
  };
  for (const auto& c : cases) {
    ArchiveBuilder model = one_file_model();
    model.packing[0] = {c.requested_codec, c.group};
    EXPECT_EQ(body_of(model).substr(66, 2), c.bytes);
  }
}

TEST(ManifestEncode, BlockCodecByte) {
  for (auto [codec, byte] : {std::pair<Codec, char>{Codec::zstd, 1}, {Codec::store, 0}}) {
    ArchiveBuilder model = one_file_model();
    // Only the label in the entry changes, not the stored bytes, so the encoder is shown to write
    // the entry's codec as it finds it.
    model.blocks[0].codec = codec;
    EXPECT_EQ(body_of(model)[76], byte) << int(codec);
  }
}

// The first id is written as its difference from 0. The second is 3 - 5 = -2, written as the
// unsigned 2^64 - 2 in ten bytes, and the decoder's sum 5 + (2^64 - 2) wraps back to 3.
TEST(ManifestEncode, ChunkIdsAreDeltasModuloTwoToThe64) {
  ArchiveBuilder model;
  model.add_file_entry("f", "", {5, 3});
  std::string body = body_of(model);
  // chunk count 2, then 5 and 2^64 - 2
  EXPECT_NE(body.find(from_hex("02 05 fe ff ff ff ff ff ff ff ff 01")), std::string::npos);
  auto manifest = decode_manifest(as_bytes(body));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->files[0].chunk_ids, std::vector<uint64_t>({5, 3}));
}

TEST(ManifestEncode, SortsChunksAndBlocksByIdKeepingTies) {
  ArchiveBuilder model;
  // Id 1 occurs twice with file ids 7 and 8. They must come out in that order, which a sort that
  // does not keep ties could break.
  model.chunks = {{4, 0, 0, 1, 2}, {1, 7, 0, 1, 2}, {0, 0, 0, 1, 2}, {1, 8, 0, 1, 2}};
  model.add_block("x");
  model.add_block("yy", Codec::zstd);
  // The new ids reverse the order in which the blocks were added, so each entry must take its own
  // codec, offset and checksum along when it is sorted. Block 9 keeps offset 80 though it is
  // written second.
  model.blocks[0].id = 9;
  model.blocks[1].id = 2;
  auto manifest = decode_manifest(as_bytes(body_of(model)));
  ASSERT_TRUE(manifest.ok());
  std::vector<std::pair<uint64_t, uint64_t>> chunk_ids_and_files;
  for (const auto& chunk : manifest->chunks) chunk_ids_and_files.emplace_back(chunk.id, chunk.file_id);
  EXPECT_EQ(chunk_ids_and_files,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {1, 7}, {1, 8}, {4, 0}}));
  ASSERT_EQ(manifest->blocks.size(), 2u);
  EXPECT_EQ(manifest->blocks[0].id, 2u);
  EXPECT_EQ(manifest->blocks[0].codec, Codec::zstd);
  EXPECT_EQ(manifest->blocks[0].offset, model.blocks[1].offset);
  EXPECT_EQ(manifest->blocks[0].checksum, model.blocks[1].checksum);
  EXPECT_EQ(manifest->blocks[1].id, 9u);
  EXPECT_EQ(manifest->blocks[1].offset, 80u);
}

TEST(ManifestEncode, CompressesWhenThatIsSmaller) {
  ArchiveBuilder model;
  for (int i = 0; i < 200; ++i) {
    model.add_file("src/module/file_" + std::to_string(i) + ".txt", "contents " + std::to_string(i));
  }
  const std::string body = encode_manifest_body(model.files, model.chunks, model.blocks, manifest_settings(), model.packing);
  auto envelope = encode_manifest(model.files, model.chunks, model.blocks, manifest_settings(), MANIFEST_ZSTD_LEVEL, model.packing);
  ASSERT_TRUE(envelope.ok());
  ASSERT_EQ((*envelope)[0], char(ENVELOPE_ZSTD_FLAG));
  // One byte is taken off for the flag, so this compares the compressed bytes alone with the body.
  EXPECT_LT(envelope->size() - 1, body.size());
  ByteBuffer decompressed;
  // The range starts at 1 and is one byte shorter than the envelope, so the flag is not handed to
  // zstd. The result goes into `decompressed`, which the decoder then reads.
  ASSERT_TRUE(load_manifest_body(ArchiveBytes::viewing(as_bytes(*envelope)),
                                 {1, envelope->size() - 1}, true, MAX_MANIFEST_BODY_SIZE,
                                 decompressed)
                  .ok());
  EXPECT_EQ(std::string(decompressed.span().begin(), decompressed.span().end()), body);
  auto manifest = decode_manifest(decompressed.span());
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(manifest->files.size(), 200u);
  EXPECT_EQ(manifest->files[199].path(), "src/module/file_199.txt");
  EXPECT_EQ(manifest->files[199].sha256, model.files[199].sha256);
}

// The encoder fed record by record, its body cut into segments of
// `segment_size` bytes and each compressed alone, as the packer does.
Result<std::string> streamed_envelope(const ArchiveBuilder& model, size_t segment_size) {
  ManifestEncoder encoder(manifest_settings(), segment_size);
  ManifestCompressor compressor(MANIFEST_ZSTD_LEVEL);
  std::vector<std::string> leading;
  std::vector<std::string> frames;
  // Several segments may be ready at once, so this takes them until none is left. Segments marked
  // leading are kept apart, because the string table stands before the file records in the body
  // while both grow together as files are added.
  auto compress_ready = [&](bool last) -> Status {
    while (auto segment = encoder.take_segment(last)) {
      auto frame = compressor.compress(segment->bytes);
      if (!frame) return fail(std::move(frame).error());
      (segment->leading ? leading : frames).push_back(std::move(*frame));
    }
    return {};
  };
  // Files are added as the paths come, as the packer adds them while it walks.
  for (size_t i = 0; i < model.files.size(); ++i) {
    // A file record holds indexes into the string table, so its path is handed over before the
    // record.
    encoder.add_path(model.files[i].path());
    encoder.add_file(model.files[i], model.packing[i]);
    if (auto compressed = compress_ready(false); !compressed) return fail(std::move(compressed).error());
  }
  // The string and file counts stand before the file records but are settled only when the last
  // path is in.
  encoder.end_paths();
  for (const ChunkEntry& chunk : model.chunks) encoder.add_chunk(chunk);
  for (const BlockEntry& block : model.blocks) encoder.add_block(block);
  encoder.finish();
  const uint64_t body_size = encoder.body_size();
  // Passing true also takes the remainder that never filled a segment. With a segment size of
  // SIZE_MAX that is the whole body.
  if (auto compressed = compress_ready(true); !compressed) return fail(std::move(compressed).error());
  // Puts the frames back into body order. Without it the file records would come before the
  // strings they refer to.
  frames.insert(frames.begin(), std::make_move_iterator(leading.begin()), std::make_move_iterator(leading.end()));
  auto envelope = manifest_envelope(std::move(frames), body_size);
  if (!envelope) return fail(std::move(envelope).error());
  return envelope->bytes();
}

TEST(ManifestEncode, SegmentedBodyReadsBackAsOne) {
  // Paths that compress, and digests that do not: with segments of a few
  // bytes, every frame costs more than it saves and the body is stored.
  ArchiveBuilder model;
  for (int i = 0; i < 300; ++i) {
    model.add_file("src/module/file_" + std::to_string(i) + ".txt", "contents " + std::to_string(i));
  }
  const std::string body = body_of(model);
  struct Case {
    size_t segment_size;
    bool compressed;
    bool one_frame;
  };
  // A segment size equal to the body's length must still give one frame, just as SIZE_MAX does. At
  // 4096 the body is split but still shrinks, and at 16 the envelope falls back to flag 0 and the
  // plain body.
  const Case cases[] = {
      {SIZE_MAX, true, true},
      {body.size(), true, true},
      {4096, true, false},
      {16, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment_size);
    auto envelope = streamed_envelope(model, c.segment_size);
    ASSERT_TRUE(envelope) << envelope.error().render();
    ASSERT_EQ((*envelope)[0], char(c.compressed ? ENVELOPE_ZSTD_FLAG : 0));
    ByteBuffer decoded;
    ASSERT_TRUE(load_manifest_body(ArchiveBytes::viewing(as_bytes(*envelope)), {1, envelope->size() - 1},
                                   c.compressed, MAX_MANIFEST_BODY_SIZE, decoded));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole bodies.
    EXPECT_TRUE(std::string(decoded.span().begin(), decoded.span().end()) == body);
    if (c.one_frame) {
      // One segment gives the single frame of a whole body.
      auto whole = encode_manifest(model.files, model.chunks, model.blocks, manifest_settings(), MANIFEST_ZSTD_LEVEL, model.packing);
      ASSERT_TRUE(whole);
      EXPECT_TRUE(*envelope == *whole);
    }
    if (c.compressed) {
      size_t frames = 0;
      // Skips the flag byte and steps from frame to frame by the size zstd finds in each, so the
      // count comes from the envelope itself. An error code is a huge size_t, hence the check
      // before it is used as a length.
      for (std::span<const uint8_t> rest = as_bytes(*envelope).subspan(1); !rest.empty(); ++frames) {
        const size_t frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
        ASSERT_FALSE(ZSTD_isError(frame));
        rest = rest.subspan(frame);
      }
      // Cut every 4096 bytes, before and after the file count.
      EXPECT_EQ(frames == 1, c.one_frame);
      if (!c.one_frame) {
        // The sum rounds up: 4097 bytes need at least 2 frames. Leading and later segments are cut
        // separately, so one more short frame is possible and equality is not asked for.
        EXPECT_GE(frames, (body.size() + 4095) / 4096);
      }
    }
  }
  // No frames are passed, so the size argument alone must cause the refusal. The limit is 2^28 =
  // 268435456 bytes, and this is one more.
  auto too_large = manifest_envelope({}, MAX_MANIFEST_BODY_SIZE + 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().render(), "manifest too large: 268435457 bytes");
}


// Two files, the second a hard link of the first, a directory and a link.
ArchiveBuilder tree_model() {
  ArchiveBuilder builder;
  FileEntry& first = builder.add_file("d/a", "abc");
  first.has_metadata = true;
  first.permissions = 04750;
  // A second and a half and one nanosecond below zero: rounding to a coarser unit or losing the
  // sign would change the value that is read back.
  first.mtime_ns = -1'500'000'001;  // before 1970
  // The second file refers to chunk 0 instead of adding data, and it has the same contents as the
  // first, which the decoder demands of hard links.
  FileEntry& second = builder.add_file_entry("b", "abc", {0});
  second.has_metadata = true;
  second.permissions = 04750;
  second.mtime_ns = -1'500'000'001;
  // The three lists are directories, symbolic links and hard links. The pair {1, 0} makes file
  // entry 1 a link to entry 0, and the entry linked to must come earlier.
  builder.tree = TreeMetadata{{{"d", 0700, 1'700'000'000'123'456'789}, {"empty", 0755, 0}},
                              {{"d/l", "../b", 42}, {"abs", "/usr/bin/python3", 7}},
                              {{1, 0}}};
  return builder;
}

TEST(ManifestTree, MetadataAndTreeSectionReadBackAsWritten) {
  const ArchiveBuilder model = tree_model();
  const std::string body = body_of(model);
  const std::string with_tree = encode_manifest_body(model.files, model.chunks, model.blocks, manifest_settings(),
                                                     {}, &*model.tree);
  // The section follows the block table; nothing before it changes but the
  // two files' permissions, reserved and flag fields.
  ASSERT_GT(with_tree.size(), body.size());
  // This call passes no packing while body_of passes the model's, so the position is right only as
  // long as both give packing fields of the same length.
  EXPECT_EQ(with_tree.substr(body.size(), 4), "TRv1");
  auto manifest = decode_manifest(as_bytes(with_tree));
  ASSERT_TRUE(manifest.ok()) << manifest.error().render();
  ASSERT_TRUE(manifest->tree.has_value());
  EXPECT_EQ(*manifest->tree, *model.tree);
  for (const FileEntry& file : manifest->files) {
    EXPECT_TRUE(file.has_metadata);
    EXPECT_EQ(file.permissions, 04750u);
    EXPECT_EQ(file.mtime_ns, -1'500'000'001);
  }
  // Junk after the section is ignored, as after the block table.
  auto with_junk = decode_manifest(as_bytes(with_tree + "junk"));
  ASSERT_TRUE(with_junk.ok());
  EXPECT_EQ(*with_junk->tree, *model.tree);
}

// Bytes after the tables count as a tree only if they start with the section's tag, so "junk"
// leaves the tree unset.
TEST(ManifestTree, WithoutMetadataNothingChanges) {
  ArchiveBuilder model = one_file_model();
  EXPECT_EQ(body_of(model), ONE_FILE_BODY);
  auto manifest = decode_manifest(as_bytes(ONE_FILE_BODY + "junk"));
  ASSERT_TRUE(manifest.ok());
  EXPECT_FALSE(manifest->tree.has_value());
  EXPECT_FALSE(manifest->files[0].has_metadata);
  EXPECT_EQ(manifest->files[0].permissions, 420u);
  // Mode bits above 07777 are masked away only where the flag says they are
  // a mode.
  FileEntry& file = model.files[0];
  file.has_metadata = true;
  // 0170644 holds file type bits above the mode. Masked with 07777 it becomes 0644.
  file.permissions = 0170644;
  EXPECT_EQ(decode_manifest(as_bytes(body_of(model)))->files[0].permissions, 0644u);
}

TEST(ManifestTree, DamagedSectionsFailWithTheirMessage) {
  const ArchiveBuilder model = tree_model();
  const std::string tables = body_of(model);
  // Places the tag right after valid tables, so a section's first byte is at tables.size() + 4,
  // the base of the offsets expected below.
  auto with = [&](const std::string& section) { return tables + "TRv1" + section; };
  struct Case {
    std::string body;
    std::string message;
  };
  // A section holds three counted lists: directories, links, hard links. The bytes 00 00 01 thus
  // skip to a single hard link, whose own index is followed by the earlier one. The pair 0 and 0
  // fails because a file cannot link to itself, and 2 is out of range with two files. In the last
  // case four section bytes are read before the end, giving tables.size() + 8.
  const Case cases[] = {
      {with(""), "Unexpected end of data reading varint at offset " + std::to_string(tables.size() + 4)},
      {with(from_hex("01 05") + "ab"), "Directory entry 0 path extends beyond data"},
      {with(from_hex("01 01 ff 00 00")),
       "Invalid UTF-8 in Directory entry 0 path: invalid utf-8 sequence of 1 bytes from index 0"},
      {with(from_hex("01 00 00 00")), "Directory entry 0 path is empty or holds a NUL byte"},
      {with(from_hex("00 01 01 61 02 61 00 00")), "Link entry 0 target is empty or holds a NUL byte"},
      {with(from_hex("00 01 01 61 05 61")), "Link entry 0 target extends beyond data"},
      {with(from_hex("00 00 01 00 00")),
       "Hard link entry 0 names file entries 0 and 0 (2 files; the first must come earlier)"},
      {with(from_hex("00 00 01 02 00")),
       "Hard link entry 0 names file entries 2 and 0 (2 files; the first must come earlier)"},
      {with(from_hex("00 00 01 01")), "Unexpected end of data reading varint at offset " +
                                          std::to_string(tables.size() + 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.body), c.message) << hex_encode(as_bytes(c.body));
  }
  // A hard link between files of different contents.
  ArchiveBuilder differing = tree_model();
  // One flipped bit in the second digest is enough. The chunk lists are untouched, so it is the
  // digests that the hard link check compares.
  differing.files[1].sha256[0] ^= 1;
  EXPECT_EQ(decode_error(encode_manifest_body(differing.files, differing.chunks, differing.blocks,
                                              manifest_settings(), {}, &*differing.tree)),
            "Hard link entry 0: b and d/a hold different contents");
}

TEST(ManifestTree, CountsAreChargedAgainstTheModelBudget) {
  // Directories of four bytes each (zstd would shrink them to a few
  // kilobytes) whose model passes what a tiny archive may build.
  std::string section = "TRv1";
  write_varint(section, 600'000);
  const std::string directory = from_hex("01 61 00 00");
  for (int i = 0; i < 600'000; ++i) section += directory;
  // The second argument is the archive's size, here 1 byte, against 600,000 directories in about
  // 2.4 million bytes. The section stops before its link count, so a decoder that read on to the
  // end would report missing data and not the budget.
  auto manifest = decode_manifest(as_bytes(body_of(one_file_model()) + section), 1);
  ASSERT_FALSE(manifest.ok());
  EXPECT_NE(manifest.error().render().find("Manifest too large for an archive of 1 bytes"), std::string::npos)
      << manifest.error().render();
}

}  // namespace
}  // namespace plom
