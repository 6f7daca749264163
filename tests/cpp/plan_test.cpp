/*
 * Builds pack plans from files written to a temporary directory and checks the result by undoing
 * it. Sources are written and listed as inputs, build() runs build_pack_plan with a sink that
 * keeps the payloads, and the manifest envelope is unwrapped and decoded into a BuiltPlan. From
 * there the payloads are decompressed and the files rebuilt chunk by chunk, while the tests
 * compare how files were spread over blocks. Failure tests look at which error is reported,
 * several of them on more than one thread count.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "format/coding.h"
#include "format/digest.h"
#include "test_support.h"
#include "write/plan.h"

namespace plom {
namespace {

using test::TempDir;

struct Source {
  std::string path;
  std::string contents;
};

using test::as_bytes;

// Bytes that zstd shrinks well, different for every seed.
std::string text_bytes(size_t count, int seed) {
  // Lines are appended until there is enough and the excess is cut off, so a count of 0 gives an
  // empty string.
  std::string out;
  while (out.size() < count) out += "file " + std::to_string(seed) + " line " + std::to_string(out.size() % 97) + "\n";
  out.resize(count);
  return out;
}

// The plan's manifest decoded, with the payloads its sink was handed, in
// order.
struct BuiltPlan {
  std::vector<FileEntry> files;
  std::unique_ptr<char[]> path_bytes;  // the files' paths
  std::vector<FilePacking> packing;    // parallel to files
  std::vector<ChunkEntry> chunks;
  std::vector<BlockEntry> blocks;
  std::vector<std::string> payloads;
};

// The body of an envelope, decompressed if so flagged.
std::string body_of(const std::string& envelope) {
  std::string body = envelope.substr(1);
  if (envelope[0] != char(ENVELOPE_ZSTD_FLAG)) return body;
  std::string decoded;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  char piece[65536];
  ZSTD_inBuffer input{body.data(), body.size(), 0};
  // Looping until the input is used up, not until a frame ends, lets several zstd frames in a row
  // decode into one body.
  while (input.pos < input.size) {
    ZSTD_outBuffer output{piece, sizeof piece, 0};
    size_t result = ZSTD_decompressStream(context, &output, &input);
    EXPECT_FALSE(ZSTD_isError(result)) << ZSTD_getErrorName(result);
    if (ZSTD_isError(result)) break;
    decoded.append(piece, output.pos);
  }
  ZSTD_freeDCtx(context);
  return decoded;
}

// Readers skip two fields of a file entry, the requested codec and the group;
// they are read here from the body, which decoding already checked.
void read_skipped_fields(const std::string& body, size_t file_count, std::vector<FilePacking>& packing) {
  // Walks the body field by field, because the width of a varint is known only by reading it. The
  // varints are dereferenced unchecked, so decode_manifest must have accepted this body first.
  ByteReader reader(as_bytes(body));
  std::span<const uint8_t> skipped;
  ASSERT_TRUE(reader.bytes(5, skipped));
  ASSERT_TRUE(reader.bytes(size_t(*reader.varint()), skipped));
  const uint64_t strings = *reader.varint();
  for (uint64_t i = 0; i < strings; ++i) ASSERT_TRUE(reader.bytes(size_t(*reader.varint()), skipped));
  ASSERT_EQ(*reader.varint(), file_count);
  packing.resize(file_count);
  for (FilePacking& file : packing) {
    for (int field = 0; field < 6; ++field) (void)*reader.varint();
    ASSERT_TRUE(reader.bytes(1 + 32, skipped));
    const uint64_t chunk_count = *reader.varint();
    for (uint64_t c = 0; c < chunk_count; ++c) (void)*reader.varint();
    uint8_t requested_codec = 0;
    ASSERT_TRUE(reader.byte(requested_codec));
    // 0 leaves the codec unset; of the other values, 2 is zstd and the rest are taken as store.
    if (requested_codec != 0) file.requested_codec = requested_codec == 2 ? Codec::zstd : Codec::store;
    const uint64_t group = *reader.varint();
    // A raw 1 means no group. Other values are zigzag coded: 0 gives 0, 2 gives 1 and 3 gives (3
    // >> 1) ^ -1 = -2. So -1, which would be coded as 1, cannot be a group.
    if (group != 1) file.group = int64_t(group >> 1) ^ -int64_t(group & 1);
  }
}

Result<BuiltPlan> build(const std::vector<InputFile>& inputs, unsigned threads = 1) {
  InputTree tree;
  for (const InputFile& input : inputs) tree.add(input);
  BuiltPlan built;
  auto plan = build_pack_plan(
      tree,
      [&](BlockEntry&, std::span<const uint8_t> payload) -> Status {
        // Copied, because a span does not own its bytes and the tests use them after the build.
        // Appending makes the index of a payload the position of its block.
        built.payloads.emplace_back(payload.begin(), payload.end());
        return {};
      },
      RunOptions{threads});
  // A failed build goes back to the caller, for the tests that expect an error; a manifest that
  // does not decode is a test failure and yields a plan with payloads but no entries.
  if (!plan) return fail(std::move(plan).error());
  const std::string body = body_of(plan->manifest_envelope.bytes());
  auto manifest = decode_manifest(as_bytes(body));
  EXPECT_TRUE(manifest) << manifest.error().render();
  if (!manifest) return built;
  built.files = std::move(manifest->files);
  built.path_bytes = std::move(manifest->path_bytes);
  built.chunks = std::move(manifest->chunks);
  built.blocks = std::move(manifest->blocks);
  read_skipped_fields(body, built.files.size(), built.packing);
  return built;
}

std::string decode_block(const BuiltPlan& plan, size_t position) {
  const BlockEntry& block = plan.blocks[position];
  const std::string& payload = plan.payloads[position];
  if (block.codec == Codec::store) return payload;
  EXPECT_EQ(block.codec, Codec::zstd);
  // One spare byte lets a payload that decodes to one byte too many come out whole, so that the
  // caller's size check shows the difference; a longer one makes zstd fail.
  std::string decoded(block.raw_size + 1, '\0');
  size_t size = ZSTD_decompress(decoded.data(), decoded.size(), payload.data(), payload.size());
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  decoded.resize(ZSTD_isError(size) ? 0 : size);
  return decoded;
}

// Ids are positions, every block's entry describes its payload, and every
// file rebuilds from its chunks to the bytes it was given.
void expect_reads_back(const BuiltPlan& plan, const std::vector<Source>& sources) {
  // Payloads and blocks are matched by index below, so the counts must agree first. An ASSERT
  // returns from this function alone; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(plan.payloads.size(), plan.blocks.size());
  std::vector<std::string> decoded;
  for (size_t i = 0; i < plan.blocks.size(); ++i) {
    const BlockEntry& block = plan.blocks[i];
    EXPECT_EQ(block.id, i);
    EXPECT_EQ(block.offset, 0u);
    EXPECT_EQ(block.stored_size, plan.payloads[i].size());
    EXPECT_EQ(block.checksum, crc32(as_bytes(plan.payloads[i])));
    decoded.push_back(decode_block(plan, i));
    EXPECT_EQ(decoded.back().size(), block.raw_size);
  }
  for (size_t i = 0; i < plan.chunks.size(); ++i) EXPECT_EQ(plan.chunks[i].id, i);

  // Looked up by path because the plan puts small files first and so may reorder the sources; the
  // paths must differ from one another.
  std::map<std::string, std::string> expected;
  for (const Source& source : sources) expected[source.path] = source.contents;
  ASSERT_EQ(plan.files.size(), sources.size());
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const FileEntry& file = plan.files[i];
    SCOPED_TRACE(file.path());
    EXPECT_EQ(file.file_id, i);
    std::string rebuilt;
    for (uint64_t chunk_id : file.chunk_ids) {
      ASSERT_LT(chunk_id, plan.chunks.size());
      const ChunkEntry& chunk = plan.chunks[chunk_id];
      EXPECT_EQ(chunk.file_id, file.file_id);
      ASSERT_LT(chunk.block_id, decoded.size());
      // Checked first, as substr would silently cut a range that runs past the block's end.
      ASSERT_LE(chunk.offset + chunk.length, decoded[chunk.block_id].size());
      rebuilt += decoded[chunk.block_id].substr(chunk.offset, chunk.length);
    }
    EXPECT_EQ(rebuilt, expected[std::string(file.path())]);
    EXPECT_EQ(file.sha256, sha256(as_bytes(rebuilt)));
  }
}

class PlanTest : public ::testing::Test {
 protected:
  // Writes the files and lists them in the given order, as the walk would.
  std::vector<InputFile> inputs(const std::vector<Source>& sources) {
    std::vector<InputFile> listed;
    for (const Source& source : sources) {
      test::write_file(dir_ / source.path, source.contents);
      // The listed size is the true one here; a test that wants a file to have changed since the
      // walk overwrites it.
      listed.push_back({dir_ / source.path, source.path, source.contents.size()});
    }
    return listed;
  }

  BuiltPlan plan_of(const std::vector<Source>& sources) {
    auto plan = build(inputs(sources));
    EXPECT_TRUE(plan) << plan.error().render();
    // A failed build is reported above and gives an empty plan, so that the caller does not read a
    // missing value.
    return plan ? std::move(*plan) : BuiltPlan{};
  }

  TempDir dir_;
};

using Place = std::pair<uint64_t, uint64_t>;  // (offset in block, block id)

// `count` files of `size` bytes laid one after another in one block.
std::vector<Place> run_of(size_t count, uint64_t size, uint64_t block) {
  std::vector<Place> places;
  // run_of(16, 65536, 0) gives offsets 0, 65536 and so on up to 983040, all in block 0.
  for (size_t i = 0; i < count; ++i) places.push_back({i * size, block});
  return places;
}

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(PlanTest, SmallFilesShareBlocksClosedAtOneMebibyte) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    std::vector<uint64_t> block_raw_sizes;
    std::vector<Place> places;
  };
  // 65536 bytes is the largest size still treated as small, and sixteen such files make exactly
  // 1048576.
  const std::vector<size_t> sixteen_full(16, 65536);
  const std::vector<size_t> sixteen_short(16, 65535);
  // The limit closes a block once reached and does not cap it. Sixteen files of 65535 and one of
  // 15 make 1048575, one byte short, so the next file of 65536 still goes in and the block ends at
  // 1114111; the 7 bytes after it open block 1. Empty files after a close open a block too, of
  // size 0.
  const Case cases[] = {
      {"closes on reaching exactly 1048576", sixteen_full + std::vector<size_t>{10}, {1048576, 10},
       run_of(16, 65536, 0) + std::vector<Place>{{0, 1}}},
      {"a full small file on 1048575 bytes", sixteen_short + std::vector<size_t>{15, 65536, 7}, {1114111, 7},
       run_of(16, 65535, 0) + std::vector<Place>{{1048560, 0}, {1048575, 0}, {0, 1}}},
      {"empty files after the last close", sixteen_full + std::vector<size_t>{0, 0}, {1048576, 0},
       run_of(16, 65536, 0) + std::vector<Place>{{0, 1}, {0, 1}}},
      {"only empty files", {0, 0, 0}, {0}, {{0, 0}, {0, 0}, {0, 0}}},
      {"an empty file between others", {5, 0, 7}, {12}, {{0, 0}, {5, 0}, {5, 0}}},
      {"no files", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Source> sources;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      sources.push_back({c.name + "/" + std::to_string(i), text_bytes(c.sizes[i], int(i))});
    }
    BuiltPlan plan = plan_of(sources);
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(plan, sources));

    std::vector<uint64_t> raw_sizes;
    for (const BlockEntry& block : plan.blocks) {
      raw_sizes.push_back(block.raw_size);
      // An empty block can only be stored raw, and its checksum is that of
      // nothing; full blocks of text shrink.
      if (block.raw_size == 0) {
        EXPECT_EQ(block.codec, Codec::store);
        EXPECT_EQ(block.checksum, 0u);
      }
      if (block.raw_size >= 1048576) {
        EXPECT_EQ(block.codec, Codec::zstd);
      }
    }
    EXPECT_EQ(raw_sizes, c.block_raw_sizes);
    std::vector<Place> places;
    for (const ChunkEntry& chunk : plan.chunks) places.push_back({chunk.offset, chunk.block_id});
    EXPECT_EQ(places, c.places);
    for (size_t i = 0; i < plan.files.size(); ++i) {
      EXPECT_EQ(plan.packing[i].group, 0);
      EXPECT_FALSE(plan.packing[i].requested_codec.has_value());
      EXPECT_EQ(plan.files[i].chunk_ids.size(), 1u);
    }
  }
}

TEST_F(PlanTest, LargeFilesAreCutIntoChunksOfTheirOwnBlocks) {
  struct Case {
    std::string path;
    std::string contents;
    std::vector<uint64_t> chunk_lengths;
    Codec requested_codec;
    std::vector<Codec> block_codecs;
  };
  // 2097153 is two chunks of 1048576 and one byte; an exact 1048576 leaves no empty chunk behind.
  // Where zstd is requested, random bytes and a tail of one byte are still stored raw. photo.jpg
  // is zeros like log.txt, yet store is requested for it, so the contents do not decide that.
  // 65537 is one byte too many for a small file.
  const Case cases[] = {
      {"data.bin", test::random_bytes(2097153), {1048576, 1048576, 1}, Codec::zstd, {Codec::store, Codec::store, Codec::store}},
      {"log.txt", std::string(2097153, '\0'), {1048576, 1048576, 1}, Codec::zstd, {Codec::zstd, Codec::zstd, Codec::store}},
      {"exact.txt", std::string(1048576, '\0'), {1048576}, Codec::zstd, {Codec::zstd}},
      {"photo.jpg", std::string(1048577, '\0'), {1048576, 1}, Codec::store, {Codec::store, Codec::store}},
      {"least.large", test::random_bytes(65537), {65537}, Codec::zstd, {Codec::store}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    BuiltPlan plan = plan_of({{c.path, c.contents}});
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(plan, {{c.path, c.contents}}));
    ASSERT_EQ(plan.files.size(), 1u);
    const FileEntry& file = plan.files[0];
    EXPECT_EQ(plan.packing[0].requested_codec, c.requested_codec);
    EXPECT_FALSE(plan.packing[0].group.has_value());
    std::vector<uint64_t> lengths;
    std::vector<Codec> codecs;
    for (size_t i = 0; i < plan.chunks.size(); ++i) {
      const ChunkEntry& chunk = plan.chunks[i];
      ASSERT_LT(i, file.chunk_ids.size());
      EXPECT_EQ(file.chunk_ids.span()[i], i);
      EXPECT_EQ(chunk.offset, 0u);
      EXPECT_EQ(chunk.block_id, i);
      lengths.push_back(chunk.length);
      codecs.push_back(plan.blocks.at(i).codec);
    }
    EXPECT_EQ(lengths, c.chunk_lengths);
    EXPECT_EQ(codecs, c.block_codecs);
  }
}

TEST_F(PlanTest, SmallFilesComeFirstWhateverTheWalkOrder) {
  const std::vector<Source> sources = {
      {"big.txt", text_bytes(70000, 1)},
      {"a.txt", "aaa"},
      {"pic.png", test::random_bytes(100000)},
      {"b.txt", "bb"},
  };
  BuiltPlan plan = plan_of(sources);
  ASSERT_NO_FATAL_FAILURE(expect_reads_back(plan, sources));

  struct Expected {
    std::string path;
    uint64_t size;
    std::vector<uint64_t> chunk_ids;
    std::optional<Codec> requested_codec;
    std::optional<int64_t> group;
  };
  // The small files lead in the order given, a.txt then b.txt, and the large ones follow in
  // theirs. Small files get group 0 and no requested codec, large ones a codec and no group.
  const Expected expected[] = {
      {"a.txt", 3, {0}, std::nullopt, 0},
      {"b.txt", 2, {1}, std::nullopt, 0},
      {"big.txt", 70000, {2}, Codec::zstd, std::nullopt},
      {"pic.png", 100000, {3}, Codec::store, std::nullopt},
  };
  ASSERT_EQ(plan.files.size(), std::size(expected));
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const FileEntry& file = plan.files[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(file.path(), expected[i].path);
    EXPECT_EQ(file.size, expected[i].size);
    EXPECT_EQ(file.chunk_ids, expected[i].chunk_ids);
    EXPECT_EQ(plan.packing[i].requested_codec, expected[i].requested_codec);
    EXPECT_EQ(plan.packing[i].group, expected[i].group);
    // 420 is 0644 in octal.
    EXPECT_EQ(file.permissions, 420u);
    EXPECT_FALSE(file.has_metadata);
  }
  // One shared block for both small files, then one block per large chunk.
  std::vector<uint64_t> block_of_chunk;
  for (const ChunkEntry& chunk : plan.chunks) block_of_chunk.push_back(chunk.block_id);
  EXPECT_EQ(block_of_chunk, (std::vector<uint64_t>{0, 0, 1, 2}));
  // b.txt starts where the 3 bytes of a.txt end.
  EXPECT_EQ(plan.chunks[1].offset, 3u);
}

TEST_F(PlanTest, ListedSizeDecidesTheClassAndTheBytesStoredTheSize) {
  // The files changed between the walk and the read.
  std::vector<InputFile> listed = inputs({{"grew.txt", text_bytes(100000, 1)}, {"shrank.txt", ""}});
  // Listed as small, so it is stored as one chunk in the shared block, although its 100000 bytes
  // are past the limit for small files.
  listed[0].listed_size = 10;
  // Listed as large, so reading nothing gives no chunks and no block, unlike an empty small file,
  // which gets a chunk of length 0.
  listed[1].listed_size = 200000;
  auto plan = build(listed);
  ASSERT_TRUE(plan) << plan.error().render();
  ASSERT_EQ(plan->files.size(), 2u);
  EXPECT_EQ(plan->files[0].path(), "grew.txt");
  EXPECT_EQ(plan->files[0].size, 100000u);
  EXPECT_EQ(plan->chunks.at(0).length, 100000u);
  EXPECT_EQ(plan->packing[0].group, 0);
  EXPECT_EQ(plan->files[1].path(), "shrank.txt");
  EXPECT_EQ(plan->files[1].size, 0u);
  EXPECT_TRUE(plan->files[1].chunk_ids.empty());
  EXPECT_EQ(plan->packing[1].requested_codec, Codec::zstd);
  EXPECT_EQ(plan->blocks.size(), 1u);
}

TEST_F(PlanTest, EqualContentsAreStoredAgain) {
  const std::string same_large = text_bytes(1048577, 3);
  const std::vector<Source> sources = {
      {"x1.txt", same_large}, {"s1", "same"}, {"x2.txt", same_large}, {"s2", "same"}};
  BuiltPlan plan = plan_of(sources);
  ASSERT_NO_FATAL_FAILURE(expect_reads_back(plan, sources));
  // Nothing is deduplicated. The two small files give a chunk each and the large ones two each
  // (1048576 bytes and 1 byte), six in all; the blocks are the shared one of 8 bytes and four for
  // the large files.
  ASSERT_EQ(plan.chunks.size(), 6u);
  EXPECT_EQ(plan.chunks[1].offset, 4u);
  ASSERT_EQ(plan.blocks.size(), 5u);
  EXPECT_EQ(plan.blocks[0].raw_size, 8u);
  // Blocks 1 and 3 hold the first chunks of x1.txt and x2.txt: equal payloads, stored twice.
  EXPECT_EQ(plan.payloads[1], plan.payloads[3]);
  EXPECT_EQ(plan.files[2].sha256, plan.files[3].sha256);
}

TEST_F(PlanTest, LargeManifestIsCompressedInSegmentsAlikeOnEveryThreadCount) {
  // Enough entries for a body of several segments: one file stored under
  // many paths.
  test::write_file(dir_ / "one", "the same few bytes");
  std::vector<InputFile> listed;
  for (int i = 0; i < 40000; ++i) {
    std::string path = std::to_string(i % 97);
    path.append("/file-").append(std::to_string(i));
    // 18 is the length of the text, which makes all entries small files, so they keep the order
    // they are listed in.
    listed.push_back({dir_ / "one", path, 18});
  }
  std::string sequential;
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    InputTree tree;
    for (const InputFile& input : listed) tree.add(input);
    auto plan = build_pack_plan(tree, [](BlockEntry&, std::span<const uint8_t>) -> Status { return {}; },
                                RunOptions{threads});
    ASSERT_TRUE(plan) << plan.error().render();
    const std::string envelope = plan->manifest_envelope.bytes();
    ASSERT_EQ(envelope[0], char(ENVELOPE_ZSTD_FLAG));
    EXPECT_GT(plan->manifest_envelope.pieces.size(), 2u);
    if (sequential.empty()) sequential = envelope;
    // EXPECT_TRUE rather than EXPECT_EQ, which would print both binary envelopes on a mismatch.
    EXPECT_TRUE(envelope == sequential);
    auto manifest = decode_manifest(as_bytes(body_of(envelope)));
    ASSERT_TRUE(manifest) << manifest.error().render();
    ASSERT_EQ(manifest->files.size(), listed.size());
    // A step of 997 samples 41 of the 40000 entries.
    for (size_t i = 0; i < listed.size(); i += 997) {
      EXPECT_EQ(manifest->files[i].path(), listed[i].archive_path);
      EXPECT_EQ(manifest->files[i].sha256, sha256(as_bytes(std::string("the same few bytes"))));
    }
  }
}

TEST_F(PlanTest, ReadFailureEndsTheBuild) {
  // One listed size leads through the small files and the other through the large ones; both must
  // report the archive path, sub/gone.txt, not the place on disk.
  for (uint64_t listed_size : {uint64_t(10), uint64_t(100000)}) {
    SCOPED_TRACE(listed_size);
    std::vector<InputFile> listed = inputs({{"kept.txt", "k"}});
    listed.push_back({dir_ / "gone.txt", "sub/gone.txt", listed_size});
    auto plan = build(listed);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().render(), "reading sub/gone.txt: " + test::os_error_text("No such file or directory (os error 2)", 2));
  }
}

TEST_F(PlanTest, FirstFailureInSequentialOrderWinsOnEveryThreadCount) {
  // Good files on both sides of the first failure, a later failure among
  // the small files and another among the large ones.
  std::vector<Source> sources;
  for (int i = 0; i < 40; ++i) sources.push_back({std::string("a") + std::to_string(i), text_bytes(60000, i)});
  std::vector<InputFile> listed = inputs(sources);
  // Eighteen files of 60000 bytes close a block (1080000 bytes), so the failure at index 20 falls
  // into the second one, with good files before and after it for other threads to work on.
  listed.insert(listed.begin() + 20, InputFile{dir_ / "missing-1", "first", 10});
  listed.push_back({dir_ / "missing-2", "second", 10});
  // Listed at 2 MiB, so it belongs to the large files, which come after the small ones: it must
  // not win over "first" even if its failure is met sooner.
  listed.push_back({dir_ / "missing-3", "large", 1 << 21});
  for (unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    auto plan = build(listed, threads);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().render(),
              "reading first: " + test::os_error_text("No such file or directory (os error 2)", 2));
  }
}

TEST_F(PlanTest, LargeFilesOpenedAheadFailInTheirPlace) {
  // Large files are opened a window ahead: those past the one that cannot
  // be opened, missing or not, change nothing.
  std::vector<Source> sources;
  for (int i = 0; i < 12; ++i) sources.push_back({"large" + std::to_string(i), text_bytes(100000, i)});
  std::vector<InputFile> listed = inputs(sources);
  // Five good large files come before it and seven after, with another missing one at the end that
  // must stay unreported.
  listed.insert(listed.begin() + 5, InputFile{dir_ / "missing-1", "first missing", 100000});
  listed.push_back({dir_ / "missing-2", "second missing", 100000});
  for (unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    auto plan = build(listed, threads);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().render(),
              "reading first missing: " + test::os_error_text("No such file or directory (os error 2)", 2));
  }
}

TEST_F(PlanTest, ChunksSharingAnOpenBlockComeBeforeALaterFailure) {
  // At the large-block level a.txt's chunks wait in the open block when the
  // next large file cannot be opened: that block is still handed on first,
  // as one loop would, and the sink's failure is what the build reports.
  std::vector<InputFile> listed = inputs({{"a.txt", text_bytes(2 * 1048576, 1)}});
  listed.push_back({dir_ / "missing", "missing", 1 << 21});
  InputTree tree;
  for (const InputFile& input : listed) tree.add(input);
  for (unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    auto plan = build_pack_plan(
        tree, [](BlockEntry&, std::span<const uint8_t>) -> Status { return fail(ArchiveError("disk full")); },
        RunOptions{threads}, PackSettings{.level = LARGE_BLOCK_LEVEL});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().render(), "disk full");
  }
}

}  // namespace
}  // namespace plom
