// Glob patterns over archive paths, as pack's exclusions and the readers'
// member lists use them: "*" and "?" match within one path component,
// "[...]" one character of a set ("!" or "^" first negating it), and a
// component that is exactly "**" any number of whole components, none
// included, as in gitignore and pathlib. "**" inside a component is "*".
#pragma once

#include <string_view>

namespace plom {

// Whether `path` matches `pattern` as a whole, component by component.
bool path_glob_matches(std::string_view pattern, std::string_view path);

// Whether `text` uses any of the characters that make a glob pattern.
bool has_glob_syntax(std::string_view text);

}  // namespace plom
