// Path separators and components. Paths on this system use its own
// separators; paths that may come from any system (archive entries) are
// checked against all of them. Every split of a path into components goes
// through the helpers here.
#pragma once

#include <string_view>

namespace plom::platform {

#ifdef _WIN32
inline constexpr char PATH_SEPARATOR = '\\';
// "C:" names a drive, and "C:" alone its current directory.
inline constexpr bool HAS_DRIVE_DESIGNATORS = true;
// Names are UTF-16 and may hold unpaired surrogates, which paths carry as
// three bytes each (ED A0..BF 80..BF; see platform/windows/wide.h).
inline constexpr bool NAMES_ARE_UTF16 = true;
#else
inline constexpr char PATH_SEPARATOR = '/';
inline constexpr bool HAS_DRIVE_DESIGNATORS = false;
inline constexpr bool NAMES_ARE_UTF16 = false;
#endif

// Separates path components on this system.
constexpr bool is_path_separator(char c) { return c == '/' || c == PATH_SEPARATOR; }

// Separates path components on some system.
constexpr bool is_any_path_separator(char c) { return c == '/' || c == '\\'; }

// Starts with a drive letter and a colon, as "C:" on Windows.
constexpr bool starts_with_drive_designator(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = path[0];
  return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
}

// `path` without the separators at its end.
constexpr std::string_view trim_trailing_separators(std::string_view path) {
  while (!path.empty() && is_path_separator(path.back())) path.remove_suffix(1);
  return path;
}

// The path without its last component, trailing separators ignored; empty
// when there is no earlier component. A root alone ("/") is still a parent.
constexpr std::string_view parent_path(std::string_view path) {
  std::string_view rest = trim_trailing_separators(path);
  while (!rest.empty() && !is_path_separator(rest.back())) rest.remove_suffix(1);
  const std::string_view parent = trim_trailing_separators(rest);
  return parent.empty() && !rest.empty() ? rest.substr(0, 1) : parent;
}

// A relative path split at its last separator: the parent is empty when
// there is none.
struct LastComponent {
  std::string_view parent;
  std::string_view name;
};
constexpr LastComponent split_last_component(std::string_view relative) {
  for (size_t i = relative.size(); i > 0; --i) {
    if (is_path_separator(relative[i - 1])) return {relative.substr(0, i - 1), relative.substr(i)};
  }
  return {{}, relative};
}

// Removes the first component of `rest`, with the separator after it, and
// gives it; empty components (between two separators) come out as they are.
// `separates` says where components end: this system's separators, or
// is_any_path_separator for paths from elsewhere.
constexpr std::string_view take_first_component(std::string_view& rest,
                                                bool (*separates)(char) = is_path_separator) {
  size_t end = 0;
  while (end < rest.size() && !separates(rest[end])) ++end;
  const std::string_view component = rest.substr(0, end);
  rest.remove_prefix(end == rest.size() ? end : end + 1);
  return component;
}

}  // namespace plom::platform
