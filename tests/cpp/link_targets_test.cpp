/*
 * Builds a tree of symbolic links from path and target pairs, resolves each link through
 * LinkTargets and compares the outcomes with tables of expected letters. The first test feeds
 * small link sets, then long chains, through outcomes, which returns one string per set. The
 * second asks the same resolver whether a link leads to a directory, and passes it the file
 * entries for that. No archive is written: everything stays in memory.
 */
#include "read/link_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace plom {
namespace {

// Each link's outcome: 'i' inside, 'o' outside, 'u' unresolved.
struct TargetsCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> links;  // path, target
  // One letter per link, in the order of links.
  std::string expected;
};

std::string outcomes(const std::vector<std::pair<std::string, std::string>>& links) {
  TreeMetadata tree;
  // The whole tree is filled before targets is built over it, since a link may lead through one
  // listed after it.
  for (const auto& [path, target] : links) tree.links.push_back({path, target, 0});
  LinkTargets targets(tree);
  std::string got;
  // From the last, so that a link is also met resolved by an earlier one.
  for (size_t i = links.size(); i-- > 0;) {
    const LinkTargets::Outcome outcome = targets.resolve(i);
    // The loop runs backwards, so adding at the front puts letter i back at the place of links[i].
    got.insert(got.begin(), outcome == LinkTargets::Outcome::inside    ? 'i'
                            : outcome == LinkTargets::Outcome::outside ? 'o'
                                                                       : 'u');
  }
  return got;
}

// chain(3) gives c0 -> c1, c1 -> c2, c2 -> file. Nothing records "file", so the last link dangles,
// which still counts as inside.
std::vector<std::pair<std::string, std::string>> chain(size_t length) {
  std::vector<std::pair<std::string, std::string>> links;
  for (size_t i = 0; i < length; ++i) {
    links.emplace_back("c" + std::to_string(i), i + 1 == length ? "file" : "c" + std::to_string(i + 1));
  }
  return links;
}

TEST(LinkTargets, ResolvedWithTheArchivesOwnLinks) {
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
  // c0 would need 41 links and stays unresolved, while c1 needs exactly 40 and is inside, as are
  // those after it.
  EXPECT_EQ(outcomes(chain(41)), 'u' + std::string(40, 'i'));
  // A long chain takes no stack: each link is resolved once.
  EXPECT_EQ(outcomes(chain(200000))[0], 'u');
}

// A directory counts if the tree records it, as with empty, or if a file's path only implies it,
// as a/b/f does for a/b. A link to a file or out of the archive gives '-'.
TEST(LinkTargets, WhetherALinkLeadsToADirectory) {
  TreeMetadata tree;
  tree.directories.push_back({"empty", 0755, 0});
  tree.links = {{"to_empty", "empty", 0}, {"to_files", "a/./b", 0}, {"to_file", "a/b/f", 0}, {"out", "/", 0}};
  std::vector<FileEntry> files(1);
  files[0].set_path("a/b/f");
  LinkTargets targets(tree);
  std::string got;
  for (size_t i = 0; i < tree.links.size(); ++i) got += targets.leads_to_directory(i, files) ? 'd' : '-';
  EXPECT_EQ(got, "dd--");
}

}  // namespace
}  // namespace plom
