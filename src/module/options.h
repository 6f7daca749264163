// The keyword-only options of the module's callables: what each value must
// be and where a checked one goes, so that a module function and a method
// that take the same option share its one definition.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "module/binding.h"
#include "module/python_api.h"
#include "read/extract.h"
#include "write/plan.h"

namespace plom::module {

// A call's arguments once checked: the text ones in order, then what the
// keyword-only options set, each left at its default where not given.
struct Arguments {
  std::string_view text[2];
  PyObject* progress = nullptr;  // borrowed; null for no reports
  PackSettings settings;
  ExtractOptions extract;
  bool metadata_given = false;
};

// The kinds of keyword-only option, each with the field a checked value
// goes to; that field's initial value is the option's default.

// An int from `minimum` to `maximum` (a bool is no number here, though
// Python counts it an int).
struct IntInRange {
  int PackSettings::*field;
  int minimum;
  int maximum;
};
// A bool, of pack's settings or of extract's; `given`, where set, tells
// that the caller gave it.
template <typename Settings>
struct Flag {
  Settings Arguments::*settings;
  bool Settings::*field;
  bool Arguments::*given = nullptr;
};
// One str of `values`; the field gets the enumerator of its position.
struct LinksChoice {
  ExtractOptions::Links ExtractOptions::*field;
  std::span<const char* const> values;
};
// A sequence (not a str, nor a mapping or set, whose iteration only looks
// like one) of non-empty str, stored in the list `target` gives; with
// `none_allowed`, None too, which leaves the option at its default.
struct Patterns {
  std::vector<std::string>& (*target)(Arguments&);
  bool none_allowed = false;
};
// A callable, or None for none.
struct Callback {
  PyObject* Arguments::*field;
};

// A keyword-only option: its name, what its value must be and where it goes.
struct Option {
  const char* name;
  std::variant<IntInRange, Flag<PackSettings>, Flag<ExtractOptions>, LinksChoice, Patterns, Callback> kind;
};

// Called as progress(files_done, files_total, bytes_done, bytes_total) on
// the calling thread; see CallWatcher.
inline constexpr Option PROGRESS{"progress", Callback{&Arguments::progress}};

// pack's and Writer's: the zstd level of the blocks, and files of equal
// contents stored once.
inline constexpr Option LEVEL{"level", IntInRange{&PackSettings::level, MIN_BLOCK_LEVEL, MAX_BLOCK_LEVEL}};
inline constexpr Option DEDUP{"dedup", Flag<PackSettings>{&Arguments::settings, &PackSettings::dedup}};

// extract's: which symbolic links are restored ("inside": those leading
// within the output directory; "any": all), and set-uid, set-gid and sticky.
inline constexpr const char* LINKS_VALUES[] = {"inside", "any"};
inline constexpr Option LINKS{"links", LinksChoice{&ExtractOptions::links, LINKS_VALUES}};
inline constexpr Option SPECIAL_BITS{"special_bits", Flag<ExtractOptions>{&Arguments::extract,
                                                                          &ExtractOptions::special_bits}};
// extract's: the paths or glob patterns of the entries to write, None for all.
inline constexpr Option MEMBERS{
    "members", Patterns{[](Arguments& arguments) -> std::vector<std::string>& {
                          return arguments.extract.members.emplace();
                        },
                        true}};

// Checks each option given (`values`, parallel to `options`, null where not
// given) in order and stores it in `arguments`. A wrong type is a TypeError,
// a value out of its range a ValueError, each worded as the interpreter
// words its own argument errors.
bool check_options(const Signature& signature, std::span<const Option> options, std::span<PyObject* const> values,
                   Arguments& arguments);

}  // namespace plom::module
