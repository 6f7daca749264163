/*
 * Checks what can be learned of an archive without extracting it: the plain file list, the summary
 * figures, and the full list of files, directories and symbolic links with the lookup of one entry
 * by path. Each test fills a builder, often changes recorded fields afterwards so that they differ
 * from the content, writes the archive to a temporary directory and opens it. The expected values
 * then show which figures come from the manifest and which from the file on disk.
 */
#include "read/listing.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// Two entries share the path z.txt, and both must be listed, each with its own size and digest,
// with no sorting by name.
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

// a and b share one block and c has its own, which makes 2 blocks but 3 chunks. The total is 4 + 6
// + 10 = 20 bytes, while the compressed size is that of the whole archive file, not just of its
// blocks.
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

// With a total of 0 there is nothing to divide by, so the ratio must be 0.0, both for an archive
// with no files and for one whose files are all empty.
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

// The recorded sizes are summed modulo 2^64: 2^64-1 plus 2 gives 1. The ratio is then taken over
// that wrapped total, so it equals the archive's size on disk.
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

// The archive is opened once and its file is then changed underneath it. The size must follow the
// path, not what was mapped, and a path that is gone must give the system's error.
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

namespace plom {
namespace {

// "kind path size mode(octal) mtime target hardlink", - where absent.
std::string shown(const EntryListing& entry) {
  // Indexed by the numeric value of the entry's kind, so the order here must match that of the
  // enum.
  const char* kinds[] = {"file", "directory", "symlink"};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", entry.mode);
  // A trailing " #" marks an entry that has a digest, without showing its value. An mtime of 0
  // would print as 0, since only an absent one becomes "-".
  return std::string(kinds[int(entry.kind)]) + " " + std::string(entry.path) + " " + std::to_string(entry.size) +
         " " + mode + " " + (entry.mtime_ns ? std::to_string(*entry.mtime_ns) : "-") + " " +
         (entry.target.empty() ? "-" : std::string(entry.target)) + " " +
         (entry.hardlink ? std::string(*entry.hardlink) : "-") + (entry.sha256 ? " #" : "");
}

std::vector<std::string> shown(const std::vector<EntryListing>& entries) {
  std::vector<std::string> out;
  for (const EntryListing& entry : entries) out.push_back(shown(entry));
  return out;
}

// Files come first in manifest order, then recorded directories, then those only implied by the
// path of a file or link, then the links. Implied directories follow the order in which they are
// first needed: bin, a/b, l. They have mode 755 and no mtime.
TEST(ListEntries, FilesThenDirectoriesRecordedAndImpliedThenLinks) {
  test::TempDir dir;
  test::ArchiveBuilder builder;
  builder.add_file("bin/run", "#!");
  builder.add_file("a/b/first", "same");
  builder.add_file("second", "same");
  builder.add_file("old", "x");
  for (FileEntry& entry : builder.files) {
    entry.has_metadata = true;
    entry.mtime_ns = -5;
    entry.permissions = 0640;
  }
  // A bit above the usual nine must survive into the listing, as 4755.
  builder.files[0].permissions = 04755;
  // This entry still holds the mtime set in the loop, but without metadata it must be listed as
  // having none.
  builder.files[3].has_metadata = false;
  builder.files[3].permissions = EXECUTABLE_PERMISSIONS;
  builder.tree.emplace();
  builder.tree->directories = {{"a", 0700, 7}, {"empty", 0750, 8}};
  builder.tree->links = {{"l/link", "../second", 9}};
  // The pair holds indexes into files: entry 2, second, is a hard link to entry 1, a/b/first. Only
  // entry 2 shows the other's path in the listing.
  builder.tree->hard_links = {{2, 1}};
  const MappedArchive archive = test::open_built(builder, dir);
  const std::vector<std::string> expected = {
      "file bin/run 2 4755 -5 - - #",
      "file a/b/first 4 640 -5 - - #",
      "file second 4 640 -5 - a/b/first #",
      "file old 1 755 - - - #",
      "directory a 0 700 7 - -",
      "directory empty 0 750 8 - -",
      "directory bin 0 755 - - -",
      "directory a/b 0 755 - - -",
      "directory l 0 755 - - -",
      "symlink l/link 0 777 9 ../second -",
  };
  EXPECT_EQ(shown(list_entries(archive)), expected);
  // Looking up each listed path must give back an equal entry, implied directories included.
  for (const EntryListing& entry : list_entries(archive)) {
    auto found = find_entry(archive, entry.path);
    ASSERT_TRUE(found) << entry.path;
    EXPECT_EQ(*found, entry);
  }
  // Lookup takes whole paths exactly: part of a name, a trailing slash, the empty path and a name
  // below a symbolic link must all fail, although a and l/link exist.
  for (const char* missing : {"missing", "a/b/fir", "a/", "", "l/link/x"}) {
    auto found = find_entry(archive, missing);
    ASSERT_FALSE(found) << missing;
    EXPECT_EQ(found.error().render(), std::string("Entry not found in archive: ") + missing);
  }
  EXPECT_EQ(archive.manifest().files[1].sha256, *find_entry(archive, "second")->sha256);
}

// With neither metadata nor a tree, a file shows 755 if it records EXECUTABLE_PERMISSIONS and 644
// otherwise, even for 0777. The directory x is implied by two files but listed once.
TEST(ListEntries, WithoutMetadataTheModesExtractionGives) {
  test::TempDir dir;
  test::ArchiveBuilder builder;
  builder.add_file("x/plain", "p");
  builder.add_file("x/run", "r");
  builder.add_file("odd", "o");
  builder.files[1].permissions = EXECUTABLE_PERMISSIONS;
  builder.files[2].permissions = 0777;  // shown as extraction gives it
  const std::vector<std::string> expected = {
      "file x/plain 1 644 - - - #", "file x/run 1 755 - - - #", "file odd 1 644 - - - #",
      "directory x 0 755 - - -"};
  EXPECT_EQ(shown(list_entries(test::open_built(builder, dir))), expected);
}

}  // namespace
}  // namespace plom
