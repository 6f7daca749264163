#include "format/path_glob.h"

#include <cstdint>

namespace plom {
namespace {

constexpr std::string_view ANY_COMPONENTS = "**";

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
  matched = found != negated;
  return i + 1;
}

// One component against one pattern component, neither holding "/".
bool component_matches(std::string_view pattern, std::string_view text) {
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
        matched = pattern[p] == '?' || pattern[p] == text[t];
      }
      if (matched) {
        p += width;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Where the component starting at `start` ends.
size_t component_end(std::string_view text, size_t start) {
  const size_t slash = text.find('/', start);
  return slash == std::string_view::npos ? text.size() : slash;
}

}  // namespace

bool path_glob_matches(std::string_view pattern, std::string_view path) {
  // The same walk as within a component, one level up: "**" is the star,
  // every other pattern component takes exactly one path component.
  // Positions are those of components' starts; one past the end is done.
  const size_t pattern_done = pattern.size() + 1;
  const size_t path_done = path.size() + 1;
  size_t p = 0;
  size_t t = 0;
  size_t after_star = std::string_view::npos;
  size_t star_path = 0;
  while (t < path_done) {
    if (p < pattern_done) {
      const size_t p_end = component_end(pattern, p);
      const std::string_view piece = pattern.substr(p, p_end - p);
      if (piece == ANY_COMPONENTS) {
        after_star = p = p_end + 1;
        star_path = t;
        continue;
      }
      const size_t t_end = component_end(path, t);
      if (component_matches(piece, path.substr(t, t_end - t))) {
        p = p_end + 1;
        t = t_end + 1;
        continue;
      }
    }
    // Back to the latest "**", which takes one more component.
    if (after_star == std::string_view::npos) return false;
    p = after_star;
    t = star_path = component_end(path, star_path) + 1;
  }
  while (p < pattern_done) {
    const size_t p_end = component_end(pattern, p);
    if (pattern.substr(p, p_end - p) != ANY_COMPONENTS) return false;
    p = p_end + 1;
  }
  return true;
}

bool has_glob_syntax(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

}  // namespace plom
