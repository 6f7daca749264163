#include "read/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/digest.h"
#include "read_test_support.h"

namespace plom {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::as_bytes;
using test::TempDir;

TEST(ListFiles, EveryEntryInManifestOrderWithRecordedValues) {
  TempDir dir;
  ArchiveBuilder builder;
  builder.add_file("z.txt", "zz");
  builder.add_file("a/b.txt", "");
  builder.add_file("z.txt", "later");
  builder.files[1].size = 123;  // recorded, not measured
  MappedArchive archive = test::open_built(builder, dir);

  const Sha256Digest digests[] = {sha256(as_bytes("zz")), sha256(as_bytes("")),
                                 sha256(as_bytes("later"))};
  const std::vector<FileListing> expected = {
      {"z.txt", 2, digests[0]},
      {"a/b.txt", 123, digests[1]},
      {"z.txt", 5, digests[2]},
  };
  EXPECT_EQ(list_files(archive), expected);
  EXPECT_TRUE(list_files(test::open_built(ArchiveBuilder(), dir, "empty.plom")).empty());
}

TEST(ArchiveInfo, CountsSettingsAndSizes) {
  TempDir dir;
  ArchiveBuilder builder;
  builder.add_shared_block({{"a", "aaaa"}, {"b", "bbbbbb"}});
  builder.add_file("c", "cccccccccc", Codec::store);
  builder.created = 1234567890;
  const std::string path = builder.write(dir / "a.plom");
  MappedArchive archive = test::open_archive(path);

  auto info = archive_info(archive, path);
  ASSERT_TRUE(info.ok());
  const uint64_t on_disk = fs::file_size(path);
  EXPECT_EQ(info->files, 3u);
  EXPECT_EQ(info->blocks, 2u);
  EXPECT_EQ(info->chunks, 3u);
  EXPECT_EQ(info->chunk_size, 1048576u);
  EXPECT_EQ(info->version, "0.1");
  EXPECT_EQ(info->created, 1234567890u);
  EXPECT_EQ(info->total_size, 20u);
  EXPECT_EQ(info->compressed_size, on_disk);
  EXPECT_EQ(info->ratio, double(on_disk) / 20.0);
}

TEST(ArchiveInfo, RatioZeroWithoutContent) {
  TempDir dir;
  ArchiveBuilder empty_files;
  empty_files.add_file("a", "");
  empty_files.add_file("b", "");
  ArchiveBuilder no_files;
  for (const ArchiveBuilder* builder : {&no_files, &empty_files}) {
    const std::string path = builder->write(dir / "a.plom");
    auto info = archive_info(test::open_archive(path), path);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->files, builder->files.size());
    EXPECT_EQ(info->total_size, 0u);
    EXPECT_EQ(info->ratio, 0.0);
    EXPECT_EQ(info->compressed_size, fs::file_size(path));
  }
}

TEST(ArchiveInfo, TotalSizeWraps) {
  TempDir dir;
  ArchiveBuilder builder;
  builder.add_file("a", "");
  builder.add_file("b", "");
  builder.files[0].size = std::numeric_limits<uint64_t>::max();
  builder.files[1].size = 2;
  const std::string path = builder.write(dir / "a.plom");
  auto info = archive_info(test::open_archive(path), path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->total_size, 1u);
  EXPECT_EQ(info->ratio, double(fs::file_size(path)));
}

TEST(ArchiveInfo, SizeIsAskedOfThePathEachTime) {
  TempDir dir;
  const std::string path = ArchiveBuilder().write(dir / "a.plom");
  MappedArchive archive = test::open_archive(path);

  fs::resize_file(path, 1000);
  auto grown = archive_info(archive, path);
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown->compressed_size, 1000u);

  fs::remove(path);
  if (fs::exists(path)) GTEST_SKIP() << "the system keeps a deleted file's name while it is mapped";
  auto gone = archive_info(archive, path);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().render(), test::os_error_text("No such file or directory (os error 2)", 2));
}

}  // namespace
}  // namespace plom
