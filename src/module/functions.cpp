#include "module/functions.h"

#include "module/archive_type.h"
#include "module/binding.h"
#include "module/errors.h"
#include "module/operations.h"

namespace plom::module {
namespace {

constexpr const char* PACK_PARAMETERS[] = {"input_dir", "output", "level", "dedup", "sort", "exclude"};
constexpr const char* GET_PARAMETERS[] = {"archive", "file_path"};
constexpr const char* ARCHIVE_PARAMETERS[] = {"archive"};
constexpr const char* EXTRACT_PARAMETERS[] = {"archive", "output_dir"};
constexpr const char* PACK_WITH_PROGRESS_PARAMETERS[] = {"input_dir", "output", "progress", "level",
                                                         "dedup",     "sort",   "exclude"};
constexpr size_t PACK_OPTIONS = 4;
constexpr const char* EXTRACT_WITH_PROGRESS_PARAMETERS[] = {"archive", "output_dir", "progress"};

constexpr Signature PACK{"pack", nullptr, PACK_PARAMETERS, 2, PACK_OPTIONS};
constexpr Signature GET{"get", nullptr, GET_PARAMETERS, 2};
constexpr Signature LIST{"list", nullptr, ARCHIVE_PARAMETERS, 1};
constexpr Signature EXTRACT{"extract", nullptr, EXTRACT_PARAMETERS, 2};
constexpr Signature INFO{"info", nullptr, ARCHIVE_PARAMETERS, 1};
constexpr Signature PACK_WITH_PROGRESS{"_pack_with_progress", nullptr, PACK_WITH_PROGRESS_PARAMETERS, 3,
                                       PACK_OPTIONS};
constexpr Signature EXTRACT_WITH_PROGRESS{"_extract_with_progress", nullptr,
                                          EXTRACT_WITH_PROGRESS_PARAMETERS, 3};

// One of pack's keyword-only options, into `options`: level an int from
// MIN_BLOCK_LEVEL to MAX_BLOCK_LEVEL (a bool is no level, though Python
// counts it an int), dedup and sort bools, exclude a sequence (not a str, nor
// a mapping or set, whose iteration only looks like one) of non-empty str
// patterns. A wrong type is a
// TypeError, a value out of its range a ValueError, each worded as the
// interpreter words its own argument errors.
bool check_pack_option(const Signature& signature, std::string_view name, PyObject* value, PackSettings& options) {
  const std::string callable = display_name(signature);
  auto wrong_type = [&](const char* expected) {
    PyErr_Format(PyExc_TypeError, "%s argument '%s' must be %s, not %s", callable.c_str(), name.data(), expected,
                 Py_TYPE(value)->tp_name);
    return false;
  };
  if (name == "level") {
    if (!PyLong_Check(value) || PyBool_Check(value)) return wrong_type("int");
    int overflow = 0;
    const long level = PyLong_AsLongAndOverflow(value, &overflow);
    if (level == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || level < MIN_BLOCK_LEVEL || level > MAX_BLOCK_LEVEL) {
      PyErr_Format(PyExc_ValueError, "%s argument 'level' must be between %d and %d, got %R", callable.c_str(),
                   MIN_BLOCK_LEVEL, MAX_BLOCK_LEVEL, value);
      return false;
    }
    options.level = int(level);
    return true;
  }
  if (name == "dedup" || name == "sort") {
    if (!PyBool_Check(value)) return wrong_type("bool");
    (name == "dedup" ? options.dedup : options.sort) = value == Py_True;
    return true;
  }
  // exclude: a str is a sequence of str too, but surely a slip for (str,).
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
    return wrong_type("a sequence of str");
  }
  PyObject* items = PySequence_Fast(value, "");
  if (items == nullptr) {
    PyErr_Clear();
    return wrong_type("a sequence of str");
  }
  bool valid = true;
  for (Py_ssize_t i = 0; valid && i < PySequence_Fast_GET_SIZE(items); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s argument 'exclude' must hold str, not %s", callable.c_str(),
                   Py_TYPE(item)->tp_name);
      valid = false;
      break;
    }
    std::optional<std::string_view> pattern = text_argument("exclude", item);
    if (!pattern) {
      valid = false;
    } else if (pattern->empty()) {
      PyErr_Format(PyExc_ValueError, "%s argument 'exclude' holds an empty pattern", callable.c_str());
      valid = false;
    } else {
      options.exclude.emplace_back(*pattern);
    }
  }
  Py_DECREF(items);
  return valid;
}

// The callable a progress hook reports to; anything else is refused with
// TypeError naming the parameter, as a text argument is.
bool check_progress_argument(PyObject* value) {
  if (PyCallable_Check(value)) return true;
  PyErr_Format(PyExc_TypeError, "argument 'progress': '%s' object is not callable",
               Py_TYPE(value)->tp_name);
  return false;
}

// A call's arguments once checked: the text ones in order, the progress
// callable (borrowed) when the signature has one, and pack's options.
struct Arguments {
  std::string_view text[2];
  PyObject* progress = nullptr;
  PackSettings options;
};

constexpr size_t MAX_PARAMETERS = 7;

// Every module function: the arguments bound to `signature`, each converted
// in order (a parameter named "progress" must be callable, pack's options
// are checked by check_pack_option, every other one is text), then one call
// into the operation.
template <const Signature& signature, PyObject* (*operation)(const Arguments&)>
PyObject* module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(signature.parameters.size() <= MAX_PARAMETERS);
  return guarded([&]() -> PyObject* {
    PyObject* slots[MAX_PARAMETERS] = {};
    if (!bind_arguments(signature, args, nargs, kwnames,
                        std::span(slots, signature.parameters.size()))) {
      return nullptr;
    }
    Arguments arguments;
    size_t texts = 0;
    for (size_t i = 0; i < signature.parameters.size(); ++i) {
      const char* name = signature.parameters[i];
      if (i >= signature.positional()) {
        if (slots[i] != nullptr && !check_pack_option(signature, name, slots[i], arguments.options)) return nullptr;
        continue;
      }
      if (std::string_view(name) == "progress") {
        if (!check_progress_argument(slots[i])) return nullptr;
        arguments.progress = slots[i];
        continue;
      }
      std::optional<std::string_view> text = text_argument(name, slots[i]);
      if (!text) return nullptr;
      arguments.text[texts++] = *text;
    }
    return operation(arguments);
  });
}

PyObject* pack(const Arguments& a) { return pack_directory(a.text[0], a.text[1], a.options, a.progress); }
PyObject* get(const Arguments& a) { return get_file(ArchiveSource{a.text[0]}, a.text[1]); }
PyObject* list(const Arguments& a) { return list_archive(ArchiveSource{a.text[0]}); }
PyObject* extract(const Arguments& a) {
  return extract_archive(ArchiveSource{a.text[0]}, a.text[1], a.progress);
}
PyObject* info(const Arguments& a) { return describe_archive(ArchiveSource{a.text[0]}); }

PyMethodDef functions[] = {
    {"pack", as_method(module_function<PACK, pack>), METH_FASTCALL | METH_KEYWORDS,
     "pack(input_dir, output, *, level=3, dedup=False, sort=False, exclude=())\n--\n\n"
     "Pack a directory into an .plom archive."},
    {"get", as_method(module_function<GET, get>), METH_FASTCALL | METH_KEYWORDS,
     "get(archive, file_path)\n--\n\nGet a single file from an archive as bytes."},
    {"list", as_method(module_function<LIST, list>), METH_FASTCALL | METH_KEYWORDS,
     "list(archive)\n--\n\nList all files in an archive. Returns a list of dicts with "
     "\"path\", \"size\", \"sha256\"."},
    {"extract", as_method(module_function<EXTRACT, extract>), METH_FASTCALL | METH_KEYWORDS,
     "extract(archive, output_dir)\n--\n\nExtract all files from an archive into output_dir."},
    {"info", as_method(module_function<INFO, info>), METH_FASTCALL | METH_KEYWORDS,
     "info(archive)\n--\n\nGet archive metadata. Returns a dict with \"files\", \"blocks\", "
     "\"chunks\",\n\"chunk_size\", \"version\", \"created\", \"ratio\", \"total_size\", "
     "\"compressed_size\"."},
};

// For the plom command's progress display: pack and extract that also call
// progress(files_done, files_total, bytes_done, bytes_total) now and then
// and once at the end; and what unpickling an Archive calls. Not part of the
// module's public names.
PyMethodDef private_functions[] = {
    {"_pack_with_progress", as_method(module_function<PACK_WITH_PROGRESS, pack>), METH_FASTCALL | METH_KEYWORDS,
     "_pack_with_progress(input_dir, output, progress, *, level=3, dedup=False, sort=False, exclude=())\n--\n\n"},
    {"_extract_with_progress", as_method(module_function<EXTRACT_WITH_PROGRESS, extract>),
     METH_FASTCALL | METH_KEYWORDS, "_extract_with_progress(archive, output_dir, progress)\n--\n\n"},
    {"_reopen_archive", as_method(reopen_archive), METH_FASTCALL,
     "_reopen_archive(source, storage_options)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> module_functions() { return functions; }

std::span<PyMethodDef> private_module_functions() { return private_functions; }

}  // namespace plom::module
