// Where an archive's symbolic links lead: walked name by name from the
// link's directory, links on the way replaced, over the archive's own tree.
#include "read/link_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "read_test_support.h"

namespace plom {
namespace {

// Files f (0), d/g (1), d/e/h (2) and `more` after them, directories d,
// d/e and empty; the links below.
Manifest manifest_with(const std::vector<std::pair<std::string, std::string>>& links,
                       const std::vector<std::string>& more = {}) {
  Manifest manifest;
  for (const char* path : {"f", "d/g", "d/e/h"}) manifest.files.emplace_back().set_path(path);
  for (const std::string& path : more) manifest.files.emplace_back().set_path(path);
  manifest.tree.emplace();
  for (const char* path : {"d", "d/e", "empty"}) manifest.tree->directories.push_back({path, 0755, 0});
  for (const auto& [path, target] : links) manifest.tree->links.push_back({path, target, 0});
  return manifest;
}

constexpr LinkResolution FILE_F{LinkLanding::file, 0};
constexpr LinkResolution FILE_G{LinkLanding::file, 1};
constexpr LinkResolution FILE_H{LinkLanding::file, 2};
constexpr LinkResolution DIRECTORY{LinkLanding::directory};
constexpr LinkResolution NOTHING{LinkLanding::nothing};
constexpr LinkResolution OUTSIDE{LinkLanding::outside};
constexpr LinkResolution LOOP{LinkLanding::loop};

struct ResolutionCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // the first one is resolved
  LinkResolution expected;
  std::vector<std::string> more_files = {};
};

// A chain of `count` links l0 -> l1 -> ... -> f.
std::vector<std::pair<std::string, std::string>> chain(size_t count) {
  std::vector<std::pair<std::string, std::string>> links;
  for (size_t i = 0; i < count; ++i) {
    links.emplace_back("l" + std::to_string(i), i + 1 < count ? "l" + std::to_string(i + 1) : "f");
  }
  return links;
}

TEST(LinkResolver, LeadsWhereTheKernelWouldWithinTheArchive) {
  const std::vector<ResolutionCase> cases = {
      {"a file beside it", {{"l", "f"}}, FILE_F},
      {"from the link's own directory", {{"d/l", "g"}}, FILE_G},
      {"up and down again", {{"d/e/l", "../../d/g"}}, FILE_G},
      {"empty and . names", {{"l", "./d//e/./h"}}, FILE_H},
      {"a directory", {{"l", "d/e"}}, DIRECTORY},
      {"an empty recorded directory", {{"l", "empty"}}, DIRECTORY},
      {"the root", {{"d/l", ".."}}, DIRECTORY},
      {"a missing name, walked through", {{"l", "missing/../f"}}, FILE_F},
      {"a name below a file is nothing", {{"l", "f/x"}}, NOTHING},
      {"dangling", {{"l", "missing"}}, NOTHING},
      {"a chain of links", {{"l", "d/m"}, {"d/m", "e/n"}, {"d/e/n", "h"}}, FILE_H},
      {"a link to a directory on the way", {{"l", "dl/e/h"}, {"dl", "d"}}, FILE_H},
      {".. after a link is taken from where it leads", {{"l", "el/../g"}, {"el", "d/e"}}, FILE_G},
      {"absolute", {{"l", "/etc/passwd"}}, OUTSIDE},
      {"climbs above the root", {{"d/l", "../../f"}}, OUTSIDE},
      {"climbs out and back in", {{"l", "../tree/f"}}, OUTSIDE},
      {"through a link that leads outside", {{"l", "out/f"}, {"out", "/"}}, OUTSIDE},
      {"to itself", {{"l", "l"}}, LOOP},
      {"two links in a circle", {{"a", "b"}, {"b", "a"}}, LOOP},
      {"through itself as a directory", {{"l", "l/x"}}, LOOP},
      {"a chain of 40 links", chain(40), FILE_F},
      {"a chain of 41 links", chain(41), LOOP},
      {"a file entry at a link's path wins", {{"l", "f2"}, {"f2", "missing"}}, {LinkLanding::file, 3}, {"f2"}},
      {"of two files with one path, the later", {{"l", "f"}}, {LinkLanding::file, 3}, {"f"}},
  };
  for (const ResolutionCase& c : cases) {
    EXPECT_EQ(LinkResolver(manifest_with(c.links, c.more_files)).resolve(0), c.expected) << c.name;
  }
}

TEST(LinkResolver, EveryLinkOnceInAnyOrderGivesTheSameAnswers) {
  // l0 -> l1 -> ... -> l39 -> f: resolved from the far end first, and from
  // the near end, every link lands on f, the first one 40 links away.
  const Manifest manifest = manifest_with(chain(40));
  LinkResolver backwards(manifest);
  for (size_t i = 40; i-- > 0;) EXPECT_EQ(backwards.resolve(i), FILE_F) << i;
  LinkResolver forwards(manifest);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(forwards.resolve(i), FILE_F) << i;
  // In a circle, each one loops, and so does a link that leads into it.
  const Manifest circle = manifest_with({{"a", "b"}, {"b", "c"}, {"c", "a"}, {"in", "b"}});
  LinkResolver resolver(circle);
  for (size_t i : {3, 0, 1, 2}) EXPECT_EQ(resolver.resolve(i), LOOP) << i;
}

TEST(FindFileThroughLink, ReadsTheFileALinkLeadsToOrSaysWhyNot) {
  test::TempDir dir;
  test::ArchiveBuilder builder;
  builder.add_file("lib/libx.so.1.2", "library");
  builder.add_file("plain", "plain");
  builder.tree.emplace();
  builder.tree->directories.push_back({"lib", 0755, 0});
  for (auto [path, target] : {std::pair{"lib/libx.so", "libx.so.1"}, {"lib/libx.so.1", "libx.so.1.2"},
                              {"up", "../x"}, {"dir", "lib"}, {"gone", "missing"}, {"loop", "loop"},
                              {"plain", "missing"}}) {
    builder.tree->links.push_back({path, target, 0});
  }
  const MappedArchive archive = test::open_built(builder, dir);
  const struct {
    const char* path;
    const char* expected;  // the file's path, or the error
  } cases[] = {
      {"lib/libx.so", "lib/libx.so.1.2"},
      {"plain", "plain"},
      {"up", "Cannot read symbolic link up -> ../x: it points outside the archive"},
      {"dir", "Cannot read symbolic link dir -> lib: it points at a directory"},
      {"gone", "Cannot read symbolic link gone -> missing: it points at nothing in the archive"},
      {"loop", "Cannot read symbolic link loop -> loop: it leads through more than 40 symbolic links (a loop)"},
      {"lib", "File not found in archive: lib"},
      {"missing", "File not found in archive: missing"},
  };
  for (const auto& c : cases) {
    auto found = find_file_through_link(archive, c.path);
    EXPECT_EQ(found ? std::string((*found)->path()) : found.error().render(), c.expected) << c.path;
  }
}

// What extraction asks: whether a link stays inside, and leads to a directory.

// Each link's outcome: 'i' inside, 'o' outside, 'u' unresolved.
struct TargetsCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> links;  // path, target
  std::string expected;
};

std::string outcomes(const std::vector<std::pair<std::string, std::string>>& links) {
  Manifest manifest;
  TreeMetadata& tree = manifest.tree.emplace();
  for (const auto& [path, target] : links) tree.links.push_back({path, target, 0});
  LinkResolver resolver(manifest);
  std::string got;
  // From the last, so that a link is also met resolved by an earlier one.
  for (size_t i = links.size(); i-- > 0;) {
    const LinkLanding landing = resolver.resolve(i).landing;
    got.insert(got.begin(), landing == LinkLanding::outside ? 'o' : landing == LinkLanding::loop ? 'u' : 'i');
  }
  return got;
}


TEST(LinkResolverForExtraction, ResolvedWithTheArchivesOwnLinks) {
  const std::vector<TargetsCase> cases = {
      {"relative, in its directory", {{"lib/libx.so", "libx.so.1"}}, "i"},
      {"up and down again", {{"a/b/l", "../../c/d"}}, "i"},
      {"absolute", {{"python", "/usr/bin/python3"}}, "o"},
      {"one step above the top", {{"a/l", "../../x"}}, "o"},
      {"above the top and back", {{"l", "../out/x"}}, "o"},
      {"\".\" and empty components", {{"a/l", ".//./../x"}}, "i"},
      {"out only through another link", {{"a/l2", "."}, {"a/b/l1", "../l2/../.."}}, "io"},
      {"a link to a link that climbs out", {{"sub/l1", "../l2"}, {"l2", ".."}}, "oo"},
      {"a link to itself", {{"l", "l"}}, "u"},
      {"a loop of two", {{"l1", "l2/x"}, {"l2", "l1"}}, "uu"},
      {"a loop met on the way", {{"l", "m/../x"}, {"m", "n"}, {"n", "m"}}, "uuu"},
      {"through a link to a directory", {{"d", "real/sub"}, {"up", "d/../../.."}}, "io"},
      {"dangling inside", {{"l", "not/there"}}, "i"},
  };
  for (const TargetsCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcomes(c.links), c.expected);
  }
  // Forty links followed at most, the first one included, as Linux does.
  EXPECT_EQ(outcomes(chain(40)), std::string(40, 'i'));
  EXPECT_EQ(outcomes(chain(41)), 'u' + std::string(40, 'i'));
  // A long chain takes no stack: each link is resolved once.
  EXPECT_EQ(outcomes(chain(200000))[0], 'u');
}

TEST(LinkResolverForExtraction, WhetherALinkLeadsToADirectory) {
  Manifest manifest;
  TreeMetadata& tree = manifest.tree.emplace();
  tree.directories.push_back({"empty", 0755, 0});
  tree.links = {{"to_empty", "empty", 0}, {"to_files", "a/./b", 0}, {"to_file", "a/b/f", 0}, {"out", "/", 0}};
  manifest.files.resize(1);
  manifest.files[0].set_path("a/b/f");
  LinkResolver resolver(manifest);
  std::string got;
  for (size_t i = 0; i < tree.links.size(); ++i) {
    got += resolver.resolve(i).landing == LinkLanding::directory ? 'd' : '-';
  }
  EXPECT_EQ(got, "dd--");
}

}  // namespace
}  // namespace plom
