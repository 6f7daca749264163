#include "format/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/coding.h"
#include "format/digest.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::as_bytes;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ' || hex[i] == '\n') continue;
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

const std::string kEmptyBody = from_hex("4d 46 76 32 01 09 80 80 40 80 80 04 01 03 01 00 00 00 00");

const std::string kOneFileBody = from_hex(
    "4d 46 76 32 01 09 80 80 40 80 80 04 01 03 01 02 00 05 61 2e 74 78 74 01 00 00 01 03 a4 03 00 00 "
    "ba 78 16 bf 8f 01 cf ea 41 41 40 de 5d ae 22 23 b0 03 61 a3 96 17 7a 9c b4 10 ff 61 f2 00 15 ad "
    "01 00 00 00 01 00 00 00 03 00 01 00 00 50 03 03 00 00 00 00 35 24 41 c2");

// The one-file example: a.txt holding "abc" in one stored block at 80.
ArchiveBuilder one_file_model() {
  ArchiveBuilder builder;
  builder.add_file("a.txt", "abc", "store").group = 0;
  return builder;
}

std::string body_of(const ArchiveBuilder& model) {
  auto body = encode_manifest_body(model.files, model.chunks, model.blocks);
  EXPECT_TRUE(body.ok());
  return body.ok() ? *body : std::string();
}


TEST(ManifestWorkedExample, EmptyManifestIs19BytesStoredUncompressed) {
  auto body = encode_manifest_body({}, {}, {});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, kEmptyBody);
  auto envelope = encode_manifest({}, {}, {});
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(*envelope, '\0' + kEmptyBody);
}

TEST(ManifestWorkedExample, OneFileBodyByteForByte) {
  ArchiveBuilder model = one_file_model();
  EXPECT_EQ(model.blocks[0].checksum, "00000000352441c2");
  EXPECT_EQ(model.blocks[0].offset, 80u);
  EXPECT_EQ(body_of(model), kOneFileBody);
  // zstd at level 9 makes 97 bytes of these 88, so the body stays as it is.
  EXPECT_EQ(test::zstd_compress(kOneFileBody, MANIFEST_ZSTD_LEVEL).size(), 97u);
  auto envelope = encode_manifest(model.files, model.chunks, model.blocks);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->size(), 89u);
  EXPECT_EQ(*envelope, '\0' + kOneFileBody);
}

}  // namespace
}  // namespace plom
