// Which entries of the input tree pack leaves out: glob patterns over
// archive paths (format/path_glob.h). A pattern without "/" matches any
// component of an archive path; one with "/" matches the whole path from the
// top, "**" standing for any number of directories. A trailing "/" limits a
// pattern to directories. An excluded directory is not walked.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plom {

class ExclusionRules {
 public:
  ExclusionRules() = default;
  explicit ExclusionRules(std::span<const std::string> patterns);

  bool empty() const { return rules_.empty(); }
  // `path`: an archive path below the input directory, whose parent
  // directories were not excluded.
  bool excludes(std::string_view path, bool is_directory) const;

 private:
  struct Rule {
    std::string pattern;
    bool whole_path = false;
    bool directories_only = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace plom
