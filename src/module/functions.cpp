#include "module/functions.h"

#include "module/binding.h"
#include "module/errors.h"
#include "module/operations.h"

namespace plom::module {
namespace {

constexpr const char* PACK_PARAMETERS[] = {"input_dir", "output"};
constexpr const char* GET_PARAMETERS[] = {"archive", "file_path"};
constexpr const char* ARCHIVE_PARAMETERS[] = {"archive"};
constexpr const char* EXTRACT_PARAMETERS[] = {"archive", "output_dir"};
constexpr const char* PACK_WITH_PROGRESS_PARAMETERS[] = {"input_dir", "output", "progress"};
constexpr const char* EXTRACT_WITH_PROGRESS_PARAMETERS[] = {"archive", "output_dir", "progress"};

constexpr Signature PACK{"pack", nullptr, PACK_PARAMETERS, 2};
constexpr Signature GET{"get", nullptr, GET_PARAMETERS, 2};
constexpr Signature LIST{"list", nullptr, ARCHIVE_PARAMETERS, 1};
constexpr Signature EXTRACT{"extract", nullptr, EXTRACT_PARAMETERS, 2};
constexpr Signature INFO{"info", nullptr, ARCHIVE_PARAMETERS, 1};
constexpr Signature PACK_WITH_PROGRESS{"_pack_with_progress", nullptr,
                                       PACK_WITH_PROGRESS_PARAMETERS, 3};
constexpr Signature EXTRACT_WITH_PROGRESS{"_extract_with_progress", nullptr,
                                          EXTRACT_WITH_PROGRESS_PARAMETERS, 3};

// The callable a progress hook reports to; anything else is refused with
// TypeError naming the parameter, as a text argument is.
bool check_progress_argument(PyObject* value) {
  if (PyCallable_Check(value)) return true;
  PyErr_Format(PyExc_TypeError, "argument 'progress': '%s' object is not callable",
               Py_TYPE(value)->tp_name);
  return false;
}

// pack, and with a progress callable its private twin.
PyObject* call_pack(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3] = {};
    if (!bind_arguments(signature, args, nargs, kwnames,
                        std::span(slots, signature.parameters.size()))) {
      return nullptr;
    }
    std::optional<std::string_view> input_dir = text_argument("input_dir", slots[0]);
    if (!input_dir) return nullptr;
    std::optional<std::string_view> output = text_argument("output", slots[1]);
    if (!output) return nullptr;
    if (slots[2] != nullptr && !check_progress_argument(slots[2])) return nullptr;
    return pack_directory(*input_dir, *output, slots[2]);
  });
}

PyObject* pack_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_pack(PACK, args, nargs, kwnames);
}

PyObject* pack_with_progress_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return call_pack(PACK_WITH_PROGRESS, args, nargs, kwnames);
}

PyObject* get_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(GET, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> archive_path = text_argument("archive", slots[0]);
    if (!archive_path) return nullptr;
    std::optional<std::string_view> file_path = text_argument("file_path", slots[1]);
    if (!file_path) return nullptr;
    return get_file(ArchiveSource{*archive_path}, *file_path);
  });
}

PyObject* list_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(LIST, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> archive_path = text_argument("archive", slots[0]);
    if (!archive_path) return nullptr;
    return list_archive(ArchiveSource{*archive_path});
  });
}

// extract, and with a progress callable its private twin.
PyObject* call_extract(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3] = {};
    if (!bind_arguments(signature, args, nargs, kwnames,
                        std::span(slots, signature.parameters.size()))) {
      return nullptr;
    }
    std::optional<std::string_view> archive_path = text_argument("archive", slots[0]);
    if (!archive_path) return nullptr;
    std::optional<std::string_view> output_dir = text_argument("output_dir", slots[1]);
    if (!output_dir) return nullptr;
    if (slots[2] != nullptr && !check_progress_argument(slots[2])) return nullptr;
    return extract_archive(ArchiveSource{*archive_path}, *output_dir, slots[2]);
  });
}

PyObject* extract_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return call_extract(EXTRACT, args, nargs, kwnames);
}

PyObject* extract_with_progress_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return call_extract(EXTRACT_WITH_PROGRESS, args, nargs, kwnames);
}

PyObject* info_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(INFO, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> archive_path = text_argument("archive", slots[0]);
    if (!archive_path) return nullptr;
    return describe_archive(ArchiveSource{*archive_path});
  });
}

PyMethodDef functions[] = {
    {"pack", as_method(pack_function), METH_FASTCALL | METH_KEYWORDS,
     "pack(input_dir, output)\n--\n\nPack a directory into an .plom archive."},
    {"get", as_method(get_function), METH_FASTCALL | METH_KEYWORDS,
     "get(archive, file_path)\n--\n\nGet a single file from an archive as bytes."},
    {"list", as_method(list_function), METH_FASTCALL | METH_KEYWORDS,
     "list(archive)\n--\n\nList all files in an archive. Returns a list of dicts with "
     "\"path\", \"size\", \"sha256\"."},
    {"extract", as_method(extract_function), METH_FASTCALL | METH_KEYWORDS,
     "extract(archive, output_dir)\n--\n\nExtract all files from an archive into output_dir."},
    {"info", as_method(info_function), METH_FASTCALL | METH_KEYWORDS,
     "info(archive)\n--\n\nGet archive metadata. Returns a dict with \"files\", \"blocks\", "
     "\"chunks\",\n\"chunk_size\", \"version\", \"created\", \"ratio\", \"total_size\", "
     "\"compressed_size\"."},
};

// For the plom command's progress display: pack and extract that also call
// progress(files_done, files_total, bytes_done, bytes_total) now and then
// and once at the end. Not part of the module's public names.
PyMethodDef private_functions[] = {
    {"_pack_with_progress", as_method(pack_with_progress_function), METH_FASTCALL | METH_KEYWORDS,
     "_pack_with_progress(input_dir, output, progress)\n--\n\n"},
    {"_extract_with_progress", as_method(extract_with_progress_function),
     METH_FASTCALL | METH_KEYWORDS, "_extract_with_progress(archive, output_dir, progress)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> module_functions() { return functions; }

std::span<PyMethodDef> private_module_functions() { return private_functions; }

}  // namespace plom::module
