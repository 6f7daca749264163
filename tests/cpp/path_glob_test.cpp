/*
 * Checks path_glob_matches against a table of patterns and paths, and has_glob_syntax on a few
 * strings. Patterns are compared with paths one component at a time, and the table covers what may
 * cross a "/" and what may not.
 */
#include "format/path_glob.h"

#include <gtest/gtest.h>

namespace plom {
namespace {

TEST(PathGlobTest, MatchesComponentByComponent) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.py", "a.py", true},
      {"*.py", "json/a.py", false},  // "*" stays within a component
      {"json/*.py", "json/a.py", true},
      {"json/?.py", "json/a.py", true},
      {"json/?.py", "json/ab.py", false},
      {"j*n/*", "json/a.py", true},
      {"*", "a/b", false},
      {"a/*", "a/b/c", false},
      {"[ab]/c", "b/c", true},
      {"[!ab]/c", "b/c", false},
      {"[a-c]x", "bx", true},
      {"[", "[", true},  // an unclosed set is a plain "["
      {"a[/]b", "a/b", false},
      // "**": any number of whole components, none included.
      {"**", "a", true},
      {"**", "a/b/c", true},
      {"**/*.md", "x.md", true},
      {"**/*.md", "a/b/x.md", true},
      {"**/*.md", "a/b/x.txt", false},
      {"docs/**/*.md", "docs/a.md", true},
      {"docs/**/*.md", "docs/a/b/c.md", true},
      {"docs/**/*.md", "src/docs/a.md", false},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**", "ab/c", false},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/c", false},
      {"**/**", "a/b", true},
      {"a**b", "axxb", true},  // within a component, "**" is "*"
      {"a**b", "a/b", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_glob_matches(c.pattern, c.path), c.matches) << c.pattern << " against " << c.path;
  }
}

TEST(PathGlobTest, ManyStarsStayLinear) {
  // Backtracking without bounds would take exponential time here.
  const std::string path = std::string(200, 'a') + "/" + std::string(200, 'a');
  std::string pattern;
  // Fifty "**" components can split the path's two between them in many ways, and the twenty stars
  // of the last component do the same with its letters.
  for (int i = 0; i < 50; ++i) pattern += "**/";
  pattern += std::string(20, '*') + "b";
  EXPECT_FALSE(path_glob_matches(pattern, path));
}

TEST(PathGlobTest, TellsGlobSyntax) {
  EXPECT_TRUE(has_glob_syntax("a*"));
  EXPECT_TRUE(has_glob_syntax("a?"));
  EXPECT_TRUE(has_glob_syntax("a[b]"));
  EXPECT_FALSE(has_glob_syntax("json/decoder.py"));
}

}  // namespace
}  // namespace plom
