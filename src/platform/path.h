// Path separators. Paths on this system use its own separators; paths that
// may come from any system (archive entries) are checked against all of them.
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

}  // namespace plom::platform
