/*
 * Checks how files are created beneath an output root: which relative paths are accepted and which
 * are reported as escapes, when the root itself appears on disk, and what mode a file has before
 * it is finished. The calls go in a fixed order, parent directories first and the file after them,
 * because creating the file relies on its directory being there.
 */
#include "platform/output_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace plom::platform {
namespace {

namespace fs = std::filesystem;
using Resolver = OutputDirectory::Resolver;
using test::TempDir;

enum class Outcome { written, escapes };

// What creating `relative` gives, directories and file, under each resolver.
// The kernel follows links that stay inside; the fallback follows none.
TEST(OutputDirectory, ResolvesBeneathWithEitherResolver) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX links and resolvers; Windows has its own cases with junctions";
#endif
  struct Case {
    std::string relative;
    Outcome kernel, fallback;
  };
  const std::vector<Case> cases = {
      {"new/deeper/f", Outcome::written, Outcome::written},
      {"sub/./f", Outcome::written, Outcome::written},
      {"inside/f", Outcome::written, Outcome::escapes},
      {"inside/../f", Outcome::written, Outcome::escapes},
      {"out_link/f", Outcome::escapes, Outcome::escapes},
      {"up/f", Outcome::escapes, Outcome::escapes},
      {"sub/../../f", Outcome::escapes, Outcome::escapes},
      {"absolute_inside/f", Outcome::escapes, Outcome::escapes},
  };
  for (Resolver resolver : {Resolver::best_available, Resolver::component_by_component}) {
    for (const Case& c : cases) {
      // The resolver picks which expected column applies, so a path such as inside/f must be
      // written under one and refused under the other.
      const bool kernel = resolver == Resolver::best_available;
      SCOPED_TRACE(c.relative + (kernel ? " (kernel)" : " (fallback)"));
      // A fresh tree for every case and resolver, so that a file or directory left by one case
      // cannot make the next one pass.
      TempDir dir;
      fs::create_directories(dir / "out/sub");
      fs::create_directory(dir / "elsewhere");
      // Relative link targets are resolved from the directory that holds the link, so this one
      // leads to out/sub and ".." below leads from out to its parent.
      fs::create_directory_symlink("sub", dir / "out/inside");
      fs::create_directory_symlink(dir / "elsewhere", dir / "out/out_link");
      fs::create_directory_symlink("..", dir / "out/up");
      // Points inside the root, but by an absolute path. Both resolvers are expected to refuse it,
      // wherever it leads.
      fs::create_directory_symlink(dir / "out/sub", dir / "out/absolute_inside");

      OutputDirectory output(dir / "out", resolver);
      auto created = output.create_parent_directories(c.relative);
      // A failure to create the directories is carried over as the file's result, so the checks
      // below cover whichever step refused the path.
      auto file = created ? output.create_file(c.relative, 0666)
                          : BeneathResult<File>(fail(created.error()));
      const Outcome expected = kernel ? c.kernel : c.fallback;
      if (expected == Outcome::written) {
        EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().os.text());
      } else {
        ASSERT_FALSE(file.ok());
        // Any other system error would also leave no file; the flag shows that the path was
        // refused for leaving the root.
        EXPECT_TRUE(file.error().escapes) << file.error().os.text();
      }
      // The two places an escape would land: out_link/f in elsewhere, up/f and sub/../../f beside
      // out.
      EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
      EXPECT_FALSE(fs::exists(dir / "f"));
    }
  }
}

TEST(OutputDirectory, CreatesTheDirectoryOnlyForAFile) {
  TempDir dir;
  OutputDirectory output(dir / "a/b/out");
  // An empty path names no file, so not even the root may appear. The name f has no parent of its
  // own, yet brings the root and its missing ancestors into being.
  ASSERT_TRUE(output.create_parent_directories("").ok());
  EXPECT_FALSE(fs::exists(dir / "a"));
  ASSERT_TRUE(output.create_parent_directories("f").ok());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/out"));
}

// A private file is private from its first byte: created with its own mode,
// not made wider while it is written and narrowed once whole.
TEST(OutputDirectory, NewFilesHaveTheirModeWhileWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits";
#else
  TempDir dir;
  OutputDirectory output(dir / "out");
  ASSERT_TRUE(output.create_parent_directories("f").ok());
  // With the umask cleared, the modes asked for are the modes on disk. It belongs to the whole
  // process, so it is put back before an assertion can leave the test.
  const mode_t umask_before = ::umask(0);
  auto direct = output.create_file("direct", 0600);
  auto pending = output.create_pending_file("pending", 0640);
  ::umask(umask_before);
  ASSERT_TRUE(direct.ok() && pending.ok());
  EXPECT_EQ(fs::status(dir / "out/direct").permissions(), fs::perms(0600));
  // The pending file's name on disk is not assumed: whatever is not "direct" counts, and there
  // must be exactly one such entry.
  std::vector<fs::perms> partial;
  for (const auto& item : fs::directory_iterator(dir / "out")) {
    if (item.path().filename() != "direct") partial.push_back(item.status().permissions());
  }
  EXPECT_EQ(partial, std::vector<fs::perms>{fs::perms(0640)});
#endif
}

}  // namespace
}  // namespace plom::platform
