// The archive operations as Python sees them: each runs one operation of the
// core and returns a new reference to its Python result, or null with the
// exception set. The module functions and the methods of Archive both call
// these, so the two routes cannot drift apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "format/container.h"
#include "module/python_api.h"
#include "read/block_cache.h"

namespace plom::module {

// Opens and validates the archive; raises RuntimeError on failure.
std::optional<MappedArchive> open_archive(std::string_view path);

// bytes: the stored file, assembled directly inside the new bytes object.
PyObject* get_file(const MappedArchive& archive, std::string_view file_path, BlockCache& blocks);
// list of {"path", "size", "sha256"} dicts in manifest order.
PyObject* list_archive(const MappedArchive& archive);
// None once every file is written below `output_dir`.
PyObject* extract_archive(const MappedArchive& archive, std::string_view output_dir,
                          BlockCache& blocks);
// The nine-key info dict; the file size is looked up by `archive_path` now.
PyObject* describe_archive(const MappedArchive& archive, std::string_view archive_path);
// None once the archive is written.
PyObject* pack_directory(std::string_view input_dir, std::string_view output);

}  // namespace plom::module
