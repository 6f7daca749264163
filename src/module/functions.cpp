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

constexpr Signature PACK{"pack", nullptr, PACK_PARAMETERS, 2};
constexpr Signature GET{"get", nullptr, GET_PARAMETERS, 2};
constexpr Signature LIST{"list", nullptr, ARCHIVE_PARAMETERS, 1};
constexpr Signature EXTRACT{"extract", nullptr, EXTRACT_PARAMETERS, 2};
constexpr Signature INFO{"info", nullptr, ARCHIVE_PARAMETERS, 1};

PyObject* pack_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(PACK, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> input_dir = text_argument("input_dir", slots[0]);
    if (!input_dir) return nullptr;
    std::optional<std::string_view> output = text_argument("output", slots[1]);
    if (!output) return nullptr;
    return pack_directory(*input_dir, *output);
  });
}

PyObject* get_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(GET, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> archive_path = text_argument("archive", slots[0]);
    if (!archive_path) return nullptr;
    std::optional<std::string_view> file_path = text_argument("file_path", slots[1]);
    if (!file_path) return nullptr;
    std::optional<MappedArchive> archive = open_archive(*archive_path);
    if (!archive) return nullptr;
    // Nothing is kept between calls: the file's blocks are decoded once each.
    BlockCache blocks(0);
    return get_file(*archive, *file_path, blocks);
  });
}

PyObject* list_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(LIST, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> archive_path = text_argument("archive", slots[0]);
    if (!archive_path) return nullptr;
    std::optional<MappedArchive> archive = open_archive(*archive_path);
    if (!archive) return nullptr;
    return list_archive(*archive);
  });
}

PyObject* extract_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(EXTRACT, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> archive_path = text_argument("archive", slots[0]);
    if (!archive_path) return nullptr;
    std::optional<std::string_view> output_dir = text_argument("output_dir", slots[1]);
    if (!output_dir) return nullptr;
    std::optional<MappedArchive> archive = open_archive(*archive_path);
    if (!archive) return nullptr;
    BlockCache blocks(0);
    return extract_archive(*archive, *output_dir, blocks);
  });
}

PyObject* info_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(INFO, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string_view> archive_path = text_argument("archive", slots[0]);
    if (!archive_path) return nullptr;
    std::optional<MappedArchive> archive = open_archive(*archive_path);
    if (!archive) return nullptr;
    return describe_archive(*archive, *archive_path);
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

}  // namespace

std::span<PyMethodDef> module_functions() { return functions; }

}  // namespace plom::module
