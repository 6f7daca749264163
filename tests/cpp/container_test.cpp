/*
 * Tests how an archive file is laid out, opened and refused. Many cases start from a model built
 * by ArchiveBuilder: its bytes are the reference for what the container's own encoding functions
 * write, and damaged copies of them show which error opening gives and which bytes it never looks
 * at. Positions in the one-file example are fixed numbers, so a change to the record sizes or to
 * the manifest's encoding would move them. Other tests load a manifest body by itself, with and
 * without compression, and check its size limit and what happens when the file shrinks under the
 * map.
 */
#include "format/container.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/coding.h"
#include "format/digest.h"
#include "platform/clock.h"
#include "platform/units.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace plom {
namespace {

using test::append_u32_le;
using test::ArchiveBuilder;
using test::as_bytes;
using test::TempDir;

// The one-file example: a.txt holding "abc" in one stored block at 80.
ArchiveBuilder one_file_model() {
  // The file comes to 313 bytes: the header up to 80, the block's length and its 3 bytes up to 87,
  // two envelopes of 93 bytes at 87 and 180, and a footer of 40 bytes at 273. An envelope here is
  // 4 bytes of length, a flag byte at 91 and an 88-byte body at 92. Later tests use these
  // positions as literals.
  ArchiveBuilder builder;
  builder.add_file("a.txt", "abc", Codec::store);
  builder.packing[0].group = 0;
  return builder;
}

// Lays out `model` the way the packer does, with the container functions
// under test, and gives the file's bytes.
std::string write_like_the_packer(const ArchiveBuilder& model, const std::string& path) {
  auto envelope = encode_manifest(model.files, model.chunks, model.blocks, manifest_settings(), MANIFEST_ZSTD_LEVEL, model.packing);
  EXPECT_TRUE(envelope.ok());
  // A buffer of 64 bytes is smaller than the header alone, so even these small files cannot stay
  // in it until the end, and position and seek have to hold across flushes.
  platform::BufferedWriter out(platform::File::create(path).value(), 64);
  // Zeros hold the header's place, because its offsets are known only once the blocks and
  // manifests are written. The real header goes over them at the end.
  EXPECT_TRUE(out.write(std::vector<uint8_t>(HEADER_SIZE, 0)).ok());
  for (const auto& payload : model.payloads) {
    std::string prefixed;
    append_u32_le(prefixed, uint32_t(payload.size()));
    prefixed += payload;
    EXPECT_TRUE(out.write(as_bytes(prefixed)).ok());
  }
  const uint64_t manifest_offset = out.position();
  std::string stored;
  // The length counts the flag byte and the body but not its own four bytes, and the manifest
  // offsets point at the length.
  append_u32_le(stored, uint32_t(envelope->size()));
  stored += *envelope;
  EXPECT_TRUE(out.write(as_bytes(stored)).ok());
  EXPECT_TRUE(out.write(as_bytes(stored)).ok());
  const uint64_t backup_offset = manifest_offset + stored.size();
  EXPECT_TRUE(write_footer(out, {.manifest_offset = manifest_offset, .backup_manifest_offset = backup_offset}).ok());
  EXPECT_TRUE(out.seek(0).ok());
  EXPECT_TRUE(write_header(out, {.manifest_offset = manifest_offset,
                                 .backup_manifest_offset = backup_offset,
                                 .created = model.created})
                  .ok());
  EXPECT_TRUE(out.flush().ok());
  return test::read_whole_file(path);
}

uint64_t u64_at(const std::string& bytes, size_t position) {
  return load_u64_le(reinterpret_cast<const uint8_t*>(bytes.data()) + position);
}

TEST(ContainerWriter, WorkedExamplesByteForByte) {
  struct Case {
    ArchiveBuilder model;
    size_t length;
    uint64_t manifest_offset;
    uint64_t backup_offset;
  };
  // An empty archive is 80 + 24 + 24 + 40 = 168 bytes and the one with a file 80 + 7 + 93 + 93 +
  // 40 = 313, with the backup envelope right behind the primary one.
  const Case cases[] = {
      {ArchiveBuilder(), 168, 80, 104},
      {one_file_model(), 313, 87, 180},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string written = write_like_the_packer(c.model, dir / "out.plom");
    ASSERT_EQ(written.size(), c.length);

    // Every byte matches the independent layout of the test builder.
    EXPECT_EQ(written, c.model.bytes());

    EXPECT_EQ(written.substr(0, 8), "PLOM0001");
    // The two 32-bit version numbers are read here as one little-endian value, so the one stored
    // second makes up the upper half.
    EXPECT_EQ(u64_at(written, 8), uint64_t(1) << 32);  // major 0, minor 1
    EXPECT_EQ(u64_at(written, 16), c.manifest_offset);
    EXPECT_EQ(u64_at(written, 24), 80u);
    EXPECT_EQ(u64_at(written, 32), c.backup_offset);
    EXPECT_EQ(u64_at(written, 40), 0u);
    EXPECT_EQ(u64_at(written, 48), c.model.created);
    EXPECT_EQ(u64_at(written, 56), 1u);
    EXPECT_EQ(u64_at(written, 64), 0u);
    // The checksum covers the 72 bytes before it and fills an eight-byte field, whose upper half
    // is zero.
    EXPECT_EQ(u64_at(written, 72), crc32(as_bytes(written).first(72)));
    const size_t footer = c.length - FOOTER_SIZE;
    EXPECT_EQ(written.substr(footer, 8), "PLOMEND1");
    EXPECT_EQ(u64_at(written, footer + 8), c.manifest_offset);
    EXPECT_EQ(u64_at(written, footer + 16), c.backup_offset);
    EXPECT_EQ(written.substr(footer + 24), std::string(16, '\0'));
    // The backup envelope is the primary one again.
    const size_t envelope_size = c.backup_offset - c.manifest_offset;
    EXPECT_EQ(written.substr(c.manifest_offset, envelope_size),
              written.substr(c.backup_offset, envelope_size));
  }
}

// Each record decodes to what was encoded, field by field, and refuses a
// wrong magic with the message opening gives.
TEST(ContainerRecords, DecodeWhatEncodeWroteAndRefuseAWrongMagic) {
  // A decode that succeeds gives an empty string, so the comparison fails with a message instead
  // of reading an error that is not there.
  const auto refusal = [](const auto& decoded) { return decoded.ok() ? std::string() : decoded.error().render(); };

  // Every field has a different value, so one that overwrites another or is read in its place
  // shows.
  std::array<uint8_t, HEADER_SIZE> header_bytes{};
  Header{.version_major = 7, .version_minor = 9, .manifest_offset = 1001, .data_offset = 80,
         .backup_manifest_offset = 2002, .reserved_a = 3, .created = 1700000000, .reserved_b = 5, .reserved_c = 6}
      .encode_to(header_bytes);
  auto header = Header::decode_from(header_bytes);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(std::vector<uint64_t>({header->version_major, header->version_minor, header->manifest_offset,
                                   header->data_offset, header->backup_manifest_offset, header->reserved_a,
                                   header->created, header->reserved_b, header->reserved_c}),
            std::vector<uint64_t>({7, 9, 1001, 80, 2002, 3, 1700000000, 5, 6}));
  // Changing the magic's final byte shows that all eight bytes are compared, not just a prefix.
  header_bytes[7] ^= 1;
  EXPECT_EQ(refusal(Header::decode_from(header_bytes)), "Invalid PLOM magic");

  std::array<uint8_t, FOOTER_SIZE> footer_bytes{};
  Footer{.manifest_offset = 1001, .backup_manifest_offset = 2002}.encode_to(footer_bytes);
  auto footer = Footer::decode_from(footer_bytes);
  ASSERT_TRUE(footer.ok());
  EXPECT_EQ(footer->manifest_offset, 1001u);
  EXPECT_EQ(footer->backup_manifest_offset, 2002u);
  footer_bytes[0] ^= 1;
  EXPECT_EQ(refusal(Footer::decode_from(footer_bytes)), "Invalid PLOM footer magic");
}

TEST(MappedArchiveOpen, OneFileExample) {
  TempDir dir;
  ArchiveBuilder model = one_file_model();
  auto archive = MappedArchive::open(model.write(dir / "a.plom"));
  ASSERT_TRUE(archive.ok()) << archive.error().render();
  EXPECT_EQ(archive->bytes().size(), 313u);
  EXPECT_EQ(archive->header().version_major, 0u);
  EXPECT_EQ(archive->header().version_minor, 1u);
  EXPECT_EQ(archive->header().manifest_offset, 87u);
  EXPECT_EQ(archive->header().data_offset, 80u);
  EXPECT_EQ(archive->header().backup_manifest_offset, 180u);
  EXPECT_EQ(archive->header().reserved_a, 0u);
  EXPECT_EQ(archive->header().created, model.created);
  ASSERT_EQ(archive->manifest().files.size(), 1u);
  EXPECT_EQ(archive->manifest().files[0].sha256, model.files[0].sha256);
  // The find functions give a position in the manifest's list and not an id. Names match in full
  // and exactly, so neither a shorter name nor a leading "/" finds the file.
  EXPECT_EQ(archive->find_file("a.txt"), 0u);
  EXPECT_EQ(archive->find_file("a.tx"), std::nullopt);
  EXPECT_EQ(archive->find_file("/a.txt"), std::nullopt);
  EXPECT_EQ(archive->find_chunk(0), 0u);
  EXPECT_EQ(archive->find_chunk(1), std::nullopt);
  EXPECT_EQ(archive->find_block(0), 0u);
  EXPECT_EQ(archive->find_block(1), std::nullopt);
  // The payload is read in place from the map.
  std::string payload(3, '\0');
  // The block starts at 80 with its four-byte length, so its payload starts at 84.
  ASSERT_TRUE(archive->bytes().read(84, {reinterpret_cast<uint8_t*>(payload.data()), 3}));
  EXPECT_EQ(payload, "abc");
}

TEST(MappedArchiveOpen, LaterDuplicatesWinInEveryIndex) {
  ArchiveBuilder model;
  model.add_file("same", "first");
  model.add_file("other", "x");
  model.add_file("same", "second");
  // With ids 0, 1 and 0, a stable sort by id gives the order first, third, second. Position 1 is
  // then the later of the two zeros, and the entry with id 1 moves from position 1 to 2. Files
  // keep their own order, so "same" is found at 2.
  model.chunks[2].id = 0;
  model.blocks[2].id = 0;
  TempDir dir;
  auto archive = MappedArchive::open(model.write(dir / "a.plom"));
  ASSERT_TRUE(archive.ok()) << archive.error().render();
  EXPECT_EQ(archive->find_file("same"), 2u);
  EXPECT_EQ(archive->find_file("other"), 1u);
  // Chunks and blocks are stored sorted by id, stably: the last 0 is third.
  EXPECT_EQ(archive->manifest().chunks[1].file_id, 2u);
  EXPECT_EQ(archive->find_chunk(0), 1u);
  EXPECT_EQ(archive->find_chunk(1), 2u);
  EXPECT_EQ(archive->manifest().blocks[1].offset, model.blocks[2].offset);
  EXPECT_EQ(archive->find_block(0), 1u);
}

std::string with_u64(std::string bytes, size_t position, uint64_t value) {
  store_u64_le(reinterpret_cast<uint8_t*>(bytes.data()) + position, value);
  return bytes;
}

std::string with_byte(std::string bytes, size_t position, char value) {
  bytes[position] = value;
  return bytes;
}

// A header that passes the magic checks, footer magic overlapping at 40.
std::string eighty_bytes(uint64_t manifest_offset, uint32_t last_four) {
  // The header is the first 80 bytes and the footer the last 40, so in a file of 80 bytes the
  // footer's magic lies at 40, on a header field that opening does not check. No shorter file gets
  // past both magic checks. With the manifest offset set to 76, the last four bytes serve as the
  // envelope's length.
  std::string bytes = "PLOM0001" + std::string(72, '\0');
  bytes.replace(40, 8, "PLOMEND1");
  bytes = with_u64(bytes, 16, manifest_offset);
  store_u32_le(reinterpret_cast<uint8_t*>(bytes.data()) + 76, last_four);
  return bytes;
}

TEST(MappedArchiveOpen, EveryCheckInOrder) {
  const std::string one = one_file_model().bytes();  // 313 bytes, envelope at 87
  // The damage is done to the model before it is laid out, so the rest of the file is built around
  // it and only the intended check should fail.
  auto built = [](const std::function<void(ArchiveBuilder&)>& damage) {
    ArchiveBuilder model = one_file_model();
    damage(model);
    return model.bytes();
  };
  const std::string compressed_body = test::zstd_compress(one.substr(92, 88), MANIFEST_ZSTD_LEVEL);
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // An offset needs four bytes for the length behind it: 309 is the last that fits in 313 bytes,
  // and there it reads zeros from the footer. An offset of 2^64 - 4 would wrap to 0 if 4 were
  // added, so the check must not rely on that sum. From 87 the envelope starts at 91, with 222
  // bytes to the file's end, which makes 223 the first length too long. Where several things are
  // wrong, as with 80 zero bytes, the earliest check gives the message.
  const Case cases[] = {
      {"empty file", "", "File too short for PLOM header"},
      {"79 bytes", one.substr(0, 79), "File too short for PLOM header"},
      {"80 zero bytes", std::string(80, '\0'), "Invalid PLOM magic"},
      {"header magic", with_byte(one, 7, '2'), "Invalid PLOM magic"},
      {"footer magic", with_byte(one, 273, 'p'), "Invalid PLOM footer magic"},
      {"no footer", built([](ArchiveBuilder& m) { m.footer = ""; }), "Invalid PLOM footer magic"},
      {"80 bytes, offset 77", eighty_bytes(77, 0), "Manifest offset beyond file end"},
      {"80 bytes, length 0 at 76", eighty_bytes(76, 0), "Empty manifest data"},
      {"80 bytes, length 1 at 76", eighty_bytes(76, 1), "Manifest data extends beyond file end"},
      {"80 bytes, length read from the magic", eighty_bytes(0, 0),
       "Manifest data extends beyond file end"},
      {"offset at the end", with_u64(one, 16, 313), "Manifest offset beyond file end"},
      {"offset 3 before the end", with_u64(one, 16, 310), "Manifest offset beyond file end"},
      {"offset 2^64 - 1", with_u64(one, 16, UINT64_MAX), "Manifest offset beyond file end"},
      {"offset 2^64 - 4", with_u64(one, 16, UINT64_MAX - 3), "Manifest offset beyond file end"},
      {"offset 4 before the end", with_u64(one, 16, 309), "Empty manifest data"},
      {"envelope length 0", built([](ArchiveBuilder& m) { m.envelope_length = 0; }),
       "Empty manifest data"},
      {"envelope length past the end", built([](ArchiveBuilder& m) { m.envelope_length = 223; }),
       "Manifest data extends beyond file end"},
      {"envelope length 2^32 - 1",
       built([](ArchiveBuilder& m) { m.envelope_length = UINT32_MAX; }),
       "Manifest data extends beyond file end"},
      {"flag 01, body not zstd", built([](ArchiveBuilder& m) { m.envelope_flags = 0x01; }),
       "Failed to decompress manifest: Unknown frame descriptor"},
      {"flag 03, body not zstd", built([](ArchiveBuilder& m) { m.envelope_flags = 0x03; }),
       "Failed to decompress manifest: Unknown frame descriptor"},
      {"frame cut short",
       built([&](ArchiveBuilder& m) {
         m.envelope = char(ENVELOPE_ZSTD_FLAG) +
                      compressed_body.substr(0, compressed_body.size() - 3);
       }),
       "Failed to decompress manifest: incomplete frame"},
      {"flag 01 with no body", built([](ArchiveBuilder& m) { m.envelope = "\x01"; }),
       "Manifest too short"},
      {"flag 00 with no body", built([](ArchiveBuilder& m) { m.envelope = std::string(1, '\0'); }),
       "Manifest too short"},
      {"manifest version 2",
       built([](ArchiveBuilder& m) { m.body = "MFv2" + std::string(1, '\x02'); }),
       "Unknown manifest version: 2"},
      {"compressed body, damaged manifest",
       built([](ArchiveBuilder& m) {
         // The five bytes are a magic and a version with nothing behind them. The offset in the
         // message counts in the decompressed body, where the next varint would start at 5.
         m.body = "MFv2\x01";
         m.compress_body = true;
       }),
       "Unexpected end of data reading varint at offset 5"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "damaged.plom";
    test::write_file(path, c.bytes);
    auto archive = MappedArchive::open(path);
    ASSERT_FALSE(archive.ok()) << c.name;
    EXPECT_EQ(archive.error().render(), c.message) << c.name;
  }
}

TEST(MappedArchiveOpen, FailsToOpenOrMapWithTheSystemError) {
  TempDir dir;
  const std::string missing = dir / "missing.plom";
  auto archive = MappedArchive::open(missing);
  ASSERT_FALSE(archive.ok());
  EXPECT_EQ(archive.error().render(),
            "Cannot open archive: " + missing + ": " + test::os_error_text("No such file or directory (os error 2)", 2));
  EXPECT_EQ(archive.error().message(), "Cannot open archive: " + missing);
#ifndef _WIN32
  // A directory opens for reading here but cannot be mapped.
  struct stat status {};
  ASSERT_EQ(::stat(dir.path().c_str(), &status), 0);
  // A file system may report a directory's size as 0, and an empty file fails with another error
  // than mapping gives, so only a directory with a size is tried.
  if (status.st_size > 0) {
    auto directory = MappedArchive::open(dir.path().string());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().render(),
              "Failed to memory-map archive: No such device (os error 19)");
  }
#endif
}

TEST(MappedArchiveOpen, IgnoresWhatItNeverChecks) {
  const std::string one = one_file_model().bytes();
  auto zeroed = [](std::string bytes, size_t from, size_t count) {
    return bytes.replace(from, count, std::string(count, '\0'));
  };
  const std::string body = one.substr(92, 88);
  // Neither frame decodes to a whole manifest by itself, so opening has to go on into the second
  // frame and join the two.
  const std::string frames = test::zstd_compress(body.substr(0, 40), MANIFEST_ZSTD_LEVEL) +
                             test::zstd_compress(body.substr(40), MANIFEST_ZSTD_LEVEL);
  auto built = [](const std::function<void(ArchiveBuilder&)>& change) {
    ArchiveBuilder model = one_file_model();
    change(model);
    return model.bytes();
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The manifest is found through the header's offset at 16 alone. The checksum at 72, the fields
  // from 24 to 47, the backup envelope and the footer's 32 bytes after its magic can be wrong
  // without an error. In the flag byte the lowest bit decides, so 02 and FE mean a body stored as
  // is, and 03 is read like 01.
  const Case cases[] = {
      {"intact", one},
      {"wrong header CRC", with_byte(one, 72, '\x5a')},
      {"header fields not used", with_u64(with_u64(with_u64(one, 24, 7), 32, 9), 40, 11)},
      {"zeroed backup envelope", zeroed(one, 180, 93)},
      {"zeroed footer offsets", zeroed(one, 281, 32)},
      {"flag 02 means uncompressed", with_byte(one, 91, '\x02')},
      {"flag FE means uncompressed", with_byte(one, 91, '\xfe')},
      {"compressed though larger", built([](ArchiveBuilder& m) { m.compress_body = true; })},
      {"flag 03 over a zstd body",
       built([](ArchiveBuilder& m) {
         m.compress_body = true;
         m.envelope_flags = 0x03;
       })},
      {"two zstd frames", built([&](ArchiveBuilder& m) { m.envelope = '\x01' + frames; })},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "a.plom";
    test::write_file(path, c.bytes);
    auto archive = MappedArchive::open(path);
    ASSERT_TRUE(archive.ok()) << c.name << ": " << archive.error().render();
    ASSERT_EQ(archive->manifest().files.size(), 1u) << c.name;
    EXPECT_EQ(archive->manifest().files[0].path(), "a.txt") << c.name;
    // This is the CRC-32 of "abc", the block's payload.
    EXPECT_EQ(archive->manifest().blocks[0].checksum, 0x352441c2u) << c.name;
    EXPECT_EQ(archive->find_file("a.txt"), 0u) << c.name;
  }
}

std::string loaded_text(const ByteBuffer& buffer) {
  return std::string(buffer.span().begin(), buffer.span().end());
}

// The body stored as all of `stored`.
Status load_whole_body(std::span<const uint8_t> stored, bool compressed, uint64_t limit,
                       ByteBuffer& out) {
  return load_manifest_body(ArchiveBytes::viewing(stored), {0, stored.size()}, compressed, limit,
                            out);
}

TEST(ManifestBodyLoad, CopiesOrDecompressesConsecutiveFrames) {
  const std::string incompressible = test::random_bytes(300000);  // spans several input pieces
  const std::string zeros(5 * MiB, '\0');                        // grows the output many times
  struct Case {
    std::string name;
    std::string stored;
    bool compressed;
    std::string expected;
  };
  const Case cases[] = {
      {"stored as it is", "MFv2 plain", false, "MFv2 plain"},
      {"nothing stored", "", true, ""},
      {"one frame", test::zstd_compress("MFv2 body"), true, "MFv2 body"},
      {"two frames", test::zstd_compress("MFv2 ") + test::zstd_compress("body"), true, "MFv2 body"},
      {"large incompressible", test::zstd_compress(incompressible), true, incompressible},
      {"large compressible", test::zstd_compress(zeros), true, zeros},
  };
  // The buffer is kept from case to case, so each load has to replace what is in it. After the
  // first case, the one with nothing stored must leave it empty.
  ByteBuffer out;
  for (const auto& c : cases) {
    auto loaded = load_whole_body(as_bytes(c.stored), c.compressed, MAX_MANIFEST_BODY_SIZE, out);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().render();
    EXPECT_TRUE(loaded_text(out) == c.expected) << c.name;
  }
}

TEST(ManifestBodyLoad, StopsOneBytePastTheLimit) {
  // A small limit stands in for the real one: decoding 4 GiB is no unit test.
  const std::string hundred(100, 'm');
  struct Case {
    std::string stored;
    uint64_t limit;
    std::string message;  // empty when the body fits
  };
  // 100 bytes fit a limit of 100 and fail one of 99. Two such frames fail at 199, so the limit
  // applies to their sum and does not start over with each frame.
  const Case cases[] = {
      {test::zstd_compress(hundred), 100, ""},
      {test::zstd_compress(hundred), 99,
       "Failed to decompress manifest: manifest decodes to more than 99 bytes"},
      {test::zstd_compress(hundred) + test::zstd_compress(hundred), 199,
       "Failed to decompress manifest: manifest decodes to more than 199 bytes"},
      {test::zstd_compress(std::string(64 * MiB, '\0')), 1 * MiB,
       "Failed to decompress manifest: manifest decodes to more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // The buffer is new for each case, since capacity kept from an earlier one would spoil the
    // check at the end.
    ByteBuffer out;
    auto loaded = load_whole_body(as_bytes(c.stored), true, c.limit, out);
    if (c.message.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().render();
      EXPECT_EQ(out.size(), c.limit);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().render(), c.message);
    }
    // Memory follows the bytes decoded, never more than the limit allows.
    EXPECT_LE(out.capacity(), c.limit + 1);
  }
}

TEST(ManifestBodyLoad, FileShrunkUnderneathIsAnErrorNotACrash) {
  TempDir dir;
  const std::string path = dir / "shrinking.plom";
  const std::string compressed = test::zstd_compress(test::random_bytes(1 << 18));
  test::write_file(path, compressed);
  auto file = platform::File::open_read(path);
  ASSERT_TRUE(file.ok());
  auto map = platform::MemoryMap::map_whole(*file);
  ASSERT_TRUE(map.ok());
  if (!test::shrink_file(path, 0)) GTEST_SKIP() << "the system refuses to shrink a mapped file";
  ByteBuffer out;
  // On POSIX, touching a mapped page that lies past the file's new end raises SIGBUS, which by
  // default ends the process. Both the plain copy and the decompression have to turn that into an
  // error.
  auto copied = load_whole_body(map->bytes(), false, MAX_MANIFEST_BODY_SIZE, out);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().render(),
            "Failed to read manifest: archive changed on disk while it was read");
  auto decompressed = load_whole_body(map->bytes(), true, MAX_MANIFEST_BODY_SIZE, out);
  ASSERT_FALSE(decompressed.ok());
  EXPECT_EQ(decompressed.error().render(),
            "Failed to decompress manifest: archive changed on disk while it was read");
}

}  // namespace
}  // namespace plom

namespace plom {
namespace {

// A frame of `size` zero bytes, made without holding them all.
std::string zstd_frame_of_zeros(uint64_t size) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  const std::vector<char> zeros(1 * MiB, 0);
  std::string frame;
  std::vector<char> out(ZSTD_CStreamOutSize());
  // The loop has no condition because a size of 0 still needs one round to end the frame. For 256
  // MiB + 1 it runs 257 times, the last with a single byte.
  for (uint64_t left = size;;) {
    const size_t piece = size_t(std::min<uint64_t>(left, zeros.size()));
    left -= piece;
    ZSTD_inBuffer input{zeros.data(), piece, 0};
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    size_t remaining;
    // One call may take in only part of the piece or fill the output buffer. A middle piece is
    // done once its input is used up, while the last has to go on until zstd reports nothing left
    // to flush.
    do {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      remaining = ZSTD_compressStream2(context.get(), &output, &input, mode);
      EXPECT_FALSE(ZSTD_isError(remaining));
      frame.append(out.data(), output.pos);
    } while (input.pos < input.size || (mode == ZSTD_e_end && remaining != 0));
    if (left == 0) return frame;
  }
}

TEST(MappedArchiveOpen, RefusesACompressedManifestThatDecodesPastTheLimit) {
  TempDir dir;
  ArchiveBuilder bomb;
  // One byte past the limit of 268435456, or 256 MiB, is the smallest body that has to be refused.
  bomb.envelope = char(ENVELOPE_ZSTD_FLAG) + zstd_frame_of_zeros(MAX_MANIFEST_BODY_SIZE + 1);
  ASSERT_LT(bomb.envelope->size(), 1 * MiB);  // a small manifest, a huge body
  // Archives this large may decode up to the fixed cap; smaller ones stop
  // sooner (see the hostile manifest cases).
  bomb.add_block(test::random_bytes(MAX_MANIFEST_BODY_SIZE / MODEL_BYTES_PER_ARCHIVE_BYTE));
  auto opened = MappedArchive::open(bomb.write(dir / "bomb.plom"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().render(),
            "Failed to decompress manifest: manifest decodes to more than 268435456 bytes");
}

}  // namespace
}  // namespace plom
