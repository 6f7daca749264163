#include "write/exclude.h"

#include <cstdint>

namespace plom {
namespace {

// Matches one "[...]" set at the start of `pattern` against `c`; gives the
// pattern's length past the set, or 0 when the set is not closed (then "["
// is an ordinary character).
size_t match_set(std::string_view pattern, char c, bool& matched) {
  size_t i = 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  for (bool first = true; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      found |= uint8_t(pattern[i]) <= uint8_t(c) && uint8_t(c) <= uint8_t(pattern[i + 2]);
      i += 3;
    } else {
      found |= pattern[i] == c;
      ++i;
    }
  }
  if (i >= pattern.size()) return 0;
  matched = found != negated && c != '/';
  return i + 1;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative, with one point to come back to after the latest "*": the
  // usual linear-time way, since a "*" never needs to give back more than
  // what the one after it took.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      bool matched = false;
      size_t width = 1;
      if (pattern[p] == '[') {
        width = match_set(pattern.substr(p), text[t], matched);
        if (width == 0) {
          width = 1;
          matched = text[t] == '[';
        }
      } else {
        matched = pattern[p] == '?' ? text[t] != '/' : pattern[p] == text[t];
      }
      if (matched) {
        p += width;
        ++t;
        continue;
      }
    }
    // Back to the latest "*", which takes one more character, never a "/".
    if (star == std::string_view::npos || text[star_text] == '/') return false;
    p = star + 1;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

ExclusionRules::ExclusionRules(std::span<const std::string> patterns) {
  for (std::string_view pattern : patterns) {
    Rule rule;
    while (!pattern.empty() && pattern.back() == '/') {
      rule.directories_only = true;
      pattern.remove_suffix(1);
    }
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
    if (glob_matches(rule.pattern, rule.whole_path ? path : name)) return true;
  }
  return false;
}

}  // namespace plom
