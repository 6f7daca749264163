/*
 * Checks how member arguments choose files and directories of an archive: as a stored path, as a
 * directory implied by stored paths, or as a pattern. Both tests build a small archive, open it
 * and run select_members on its manifest for a table of cases.
 */
#include "read/member_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "read_test_support.h"

namespace plom {
namespace {

using test::ArchiveBuilder;
using test::TempDir;

TEST(MemberSelectionTest, PathsThenPatternsOverFilesAlone) {
  ArchiveBuilder builder;
  for (const char* path : {"a.py", "json/decoder.py", "json/tests/t.py", "json/README", "[x].txt", "x.txt"}) {
    builder.add_file(path, path);
  }
  // Declared before the archive, so the archive is destroyed first.
  TempDir dir;
  MappedArchive archive = test::open_built(builder, dir);
  struct Case {
    std::vector<std::string> members;
    std::vector<std::string> selected;
    std::vector<size_t> unmatched;
  };
  const Case cases[] = {
      {{"a.py"}, {"a.py"}, {}},
      // A directory the paths imply brings what lies below it.
      {{"json"}, {"json/decoder.py", "json/tests/t.py", "json/README"}, {}},
      {{"json/"}, {"json/decoder.py", "json/tests/t.py", "json/README"}, {}},
      {{"json/*.py"}, {"json/decoder.py"}, {}},
      {{"**/*.py"}, {"a.py", "json/decoder.py", "json/tests/t.py"}, {}},
      {{"js*"}, {"json/decoder.py", "json/tests/t.py", "json/README"}, {}},
      // A stored path is taken as it is, even where it reads as a pattern.
      {{"[x].txt"}, {"[x].txt"}, {}},
      {{"[xy].txt"}, {"x.txt"}, {}},
      {{"nothing", "a.py", "*.md", "json/deco"}, {"a.py"}, {0, 2, 3}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    // The empty case has no first member to index.
    SCOPED_TRACE(c.members.empty() ? "(none)" : c.members[0]);
    const MemberSelection selection = select_members(archive.manifest(), c.members);
    std::vector<std::string> selected;
    for (size_t i = 0; i < selection.files.size(); ++i) {
      if (selection.files[i]) selected.emplace_back(archive.manifest().files[i].path());
    }
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(selection.unmatched, c.unmatched);
    EXPECT_TRUE(selection.directories.empty());
  }
}

TEST(MemberSelectionTest, DirectoriesFromTheLevelNamedDown) {
  ArchiveBuilder builder;
  for (const char* path : {"a/b/c/f", "a/g", "h"}) builder.add_file(path, path);
  TempDir dir;
  MappedArchive archive = test::open_built(builder, dir);
  struct Case {
    std::vector<std::string> members;
    std::vector<std::string_view> directories;
  };
  const Case cases[] = {
      {{"a"}, {"a", "a/b", "a/b/c"}},
      {{"a/b"}, {"a/b", "a/b/c"}},
      {{"a/b/c/f"}, {}},
      {{"a/*"}, {"a/b", "a/b/c"}},
      {{"**/f", "h"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members[0]);
    EXPECT_EQ(select_members(archive.manifest(), c.members).directory_paths, c.directories);
  }
}

}  // namespace
}  // namespace plom
