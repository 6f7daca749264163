#include "module/functions.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "module/archive_type.h"
#include "module/binding.h"
#include "module/errors.h"
#include "module/operations.h"
#include "module/options.h"

namespace plom::module {
namespace {

// pack's options, in the order they are checked and shown (PackSettings
// tells more of each).
constexpr Option PACK_OPTIONS[] = {
    LEVEL,
    DEDUP,
    // Files in the order of their paths, not the walk's.
    {"sort", Flag<PackSettings>{&Arguments::settings, &PackSettings::sort}},
    // Glob patterns of what is left out.
    {"exclude", Patterns{[](Arguments& arguments) -> std::vector<std::string>& { return arguments.settings.exclude; }}},
    // The tree whole: modes, times, directories, symbolic and hard links.
    // Without it pack warns of what it skipped, unless told metadata=False.
    {"metadata", Flag<PackSettings>{&Arguments::settings, &PackSettings::metadata, &Arguments::metadata_given}},
    // Shared blocks as runs of small frames, for reads of single files.
    {"random_access", Flag<PackSettings>{&Arguments::settings, &PackSettings::random_access}},
    PROGRESS,
};
constexpr Option EXTRACT_OPTIONS[] = {LINKS, SPECIAL_BITS, MEMBERS, PROGRESS};

// A module function: its text parameters (all required), then its options,
// and the docstring's text after the signature.
struct Function {
  const char* name;
  std::span<const char* const> parameters;  // the text ones', then the options' names
  std::span<const Option> options;
  const char* summary;

  constexpr size_t texts() const { return parameters.size() - options.size(); }
};

// The names binding matches, the text parameters' and then the options'.
template <size_t texts, size_t options>
constexpr std::array<const char*, texts + options> parameter_names(const char* const (&text)[texts],
                                                                   const Option (&option)[options]) {
  std::array<const char*, texts + options> names{};
  for (size_t i = 0; i < texts; ++i) names[i] = text[i];
  for (size_t i = 0; i < options; ++i) names[texts + i] = option[i].name;
  return names;
}

constexpr auto PACK_PARAMETERS = parameter_names({"input_dir", "output"}, PACK_OPTIONS);
constexpr const char* GET_PARAMETERS[] = {"archive", "file_path"};
constexpr const char* ARCHIVE_PARAMETERS[] = {"archive"};
constexpr const char* GETINFO_PARAMETERS[] = {"archive", "path"};
constexpr auto EXTRACT_PARAMETERS = parameter_names({"archive", "output_dir"}, EXTRACT_OPTIONS);

constexpr Function PACK{"pack", PACK_PARAMETERS, PACK_OPTIONS, "Pack a directory into an .plom archive."};
constexpr Function GET{"get", GET_PARAMETERS, {}, "Get a single file from an archive as bytes."};
constexpr Function LIST{"list", ARCHIVE_PARAMETERS, {},
                        "List all files in an archive. Returns a list of dicts with \"path\", \"size\", \"sha256\"."};
constexpr Function EXTRACT{"extract", EXTRACT_PARAMETERS, EXTRACT_OPTIONS,
                           "Extract all files from an archive into output_dir.\n\n"
                           "members: None for every entry, or a list of paths and glob patterns (\"*\" and \"?\"\n"
                           "within a path component, \"**\" any number of directories); a directory brings\n"
                           "everything below it. Each must name something, or nothing is written."};
constexpr Function GETINFO{"getinfo", GETINFO_PARAMETERS, {},
                           "Get the EntryInfo of the file, directory or symbolic link stored under path."};
constexpr Function INFOLIST{"infolist", ARCHIVE_PARAMETERS, {},
                            "List every entry of an archive as EntryInfo: the files in stored order, then the\n"
                            "directories, then the symbolic links."};
constexpr Function INFO{"info", ARCHIVE_PARAMETERS, {},
                        "Get archive metadata. Returns a dict with \"files\", \"blocks\", \"chunks\",\n"
                        "\"chunk_size\", \"version\", \"created\", \"ratio\", \"total_size\", "
                        "\"compressed_size\"."};

constexpr Signature signature_of(const Function& function) {
  return {function.name, nullptr, function.parameters, function.texts(), function.options.size()};
}

// The docstring, written (or, with no room given, only measured) at compile
// time: "name(text, ..., *, option=default, ...)\n--\n\n" then the summary.
class DocstringWriter {
 public:
  constexpr explicit DocstringWriter(char* room = nullptr) : room_(room) {}

  constexpr void write(const Function& function) {
    add(function.name);
    add("(");
    for (size_t i = 0; i < function.texts(); ++i) {
      if (i > 0) add(", ");
      add(function.parameters[i]);
    }
    if (!function.options.empty()) add(", *");
    const Arguments defaults;
    for (const Option& option : function.options) {
      add(", ");
      add(option.name);
      add("=");
      std::visit([&](const auto& kind) { add_default(kind, defaults); }, option.kind);
    }
    add(")\n--\n\n");
    add(function.summary);
  }

  constexpr size_t size() const { return size_; }

 private:
  constexpr void add(std::string_view text) {
    for (char c : text) {
      if (room_ != nullptr) room_[size_] = c;
      ++size_;
    }
  }
  // In decimal; no option takes a negative number.
  constexpr void add_default(const IntInRange& kind, const Arguments& defaults) {
    unsigned value = unsigned(defaults.settings.*kind.field);
    char digits[10] = {};
    size_t count = 0;
    do {
      digits[count++] = char('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) add(std::string_view(&digits[--count], 1));
  }
  template <typename Settings>
  constexpr void add_default(const Flag<Settings>& kind, const Arguments& defaults) {
    add(defaults.*kind.settings.*kind.field ? "True" : "False");
  }
  constexpr void add_default(const LinksChoice& kind, const Arguments& defaults) {
    add("'");
    add(kind.values[size_t(defaults.extract.*kind.field)]);
    add("'");
  }
  // Nothing is excluded unless asked; every member is extracted.
  constexpr void add_default(const Patterns& kind, const Arguments&) { add(kind.none_allowed ? "None" : "()"); }
  constexpr void add_default(const Callback&, const Arguments&) { add("None"); }

  char* room_;
  size_t size_ = 0;
};

template <const Function& function>
constexpr auto DOCSTRING = [] {
  constexpr size_t length = [] {
    DocstringWriter measure;
    measure.write(function);
    return measure.size();
  }();
  std::array<char, length + 1> text{};
  DocstringWriter(text.data()).write(function);
  return text;
}();

constexpr size_t MAX_PARAMETERS = 9;

// Every module function: the arguments bound to its signature, the text ones
// converted in order, then each option given checked in order, then one
// call into the operation.
template <const Function& function, PyObject* (*operation)(const Arguments&)>
PyObject* module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(function.parameters.size() <= MAX_PARAMETERS);
  static_assert(function.texts() <= std::extent_v<decltype(Arguments::text)>);
  static constexpr Signature signature = signature_of(function);
  return guarded([&]() -> PyObject* {
    PyObject* slots[MAX_PARAMETERS] = {};
    if (!bind_arguments(signature, args, nargs, kwnames, std::span(slots, signature.parameters.size()))) {
      return nullptr;
    }
    Arguments arguments;
    const size_t texts = function.texts();
    for (size_t i = 0; i < texts; ++i) {
      std::optional<std::string_view> text = text_argument(signature.parameters[i], slots[i]);
      if (!text) return nullptr;
      arguments.text[i] = *text;
    }
    if (!check_options(signature, function.options, std::span(slots + texts, function.options.size()), arguments)) {
      return nullptr;
    }
    return operation(arguments);
  });
}

template <const Function& function, PyObject* (*operation)(const Arguments&)>
PyMethodDef method() {
  return {function.name, as_method(module_function<function, operation>), METH_FASTCALL | METH_KEYWORDS,
          DOCSTRING<function>.data()};
}

PyObject* pack(const Arguments& a) {
  return pack_directory(a.text[0], a.text[1], a.settings, a.progress, !a.metadata_given);
}
PyObject* get(const Arguments& a) { return get_file(ArchiveSource{a.text[0]}, a.text[1]); }
PyObject* list(const Arguments& a) { return list_archive(ArchiveSource{a.text[0]}); }
PyObject* extract(const Arguments& a) {
  return extract_archive(ArchiveSource{a.text[0]}, a.text[1], a.extract, a.progress);
}
PyObject* info(const Arguments& a) { return describe_archive(ArchiveSource{a.text[0]}); }
PyObject* getinfo(const Arguments& a) { return describe_entry(ArchiveSource{a.text[0]}, a.text[1]); }
PyObject* infolist(const Arguments& a) { return list_archive_entries(ArchiveSource{a.text[0]}); }

PyMethodDef functions[] = {
    method<PACK, pack>(),
    method<GET, get>(),
    method<LIST, list>(),
    method<EXTRACT, extract>(),
    method<INFO, info>(),
    method<GETINFO, getinfo>(),
    method<INFOLIST, infolist>(),
};

// What unpickling an Archive calls; not part of the module's public names.
PyMethodDef private_functions[] = {
    {"_reopen_archive", as_method(reopen_archive), METH_FASTCALL, "_reopen_archive(source, storage_options)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> module_functions() { return functions; }

std::span<PyMethodDef> private_module_functions() { return private_functions; }

}  // namespace plom::module
