/*
 * Turns each pattern into a rule once, then tests an entry against the rules in order until one
 * matches.
 */
#include "write/exclude.h"

#include "format/path_glob.h"

namespace plom {

ExclusionRules::ExclusionRules(std::span<const std::string> patterns) {
  for (std::string_view pattern : patterns) {
    Rule rule;
    while (!pattern.empty() && pattern.back() == '/') {
      rule.directories_only = true;
      pattern.remove_suffix(1);
    }
    // Looked for before the leading slashes go, so "/build" still matches the whole path although
    // "build" is what remains. "build/" has lost its slash by now, and directories_only keeps it a
    // whole-path rule.
    rule.whole_path = rule.directories_only || pattern.find('/') != std::string_view::npos;
    while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
    rule.pattern = std::string(pattern);
    rules_.push_back(std::move(rule));
  }
}

bool ExclusionRules::excludes(std::string_view path, bool is_directory) const {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const Rule& rule : rules_) {
    if (rule.directories_only && !is_directory) continue;
    // Its parents passed already, so a component pattern needs to look at
    // the last component alone.
    if (path_glob_matches(rule.pattern, rule.whole_path ? path : name)) return true;
  }
  return false;
}

}  // namespace plom
