// The archive operations as Python sees them: each runs one operation of the
// core without the interpreter lock and returns a new reference to its Python
// result, or null with the exception set. The module functions and the
// methods of Archive both call these, so the two routes cannot drift apart.
//
// pack, get and extract run on thread_count() threads (an invalid
// PLOM_THREADS is refused before anything is opened), stop with the pending
// exception when Ctrl-C (or a progress callback) raises, and may report
// their progress to a callable.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format/container.h"
#include "module/python_api.h"
#include "read/block_cache.h"
#include "read/extract.h"
#include "write/plan.h"

namespace plom::module {

// Where a reading call finds its archive: kept open by an Archive object, or
// opened from `path` for this call alone and dropped when the call ends.
struct ArchiveSource {
  std::string_view path;                // as the caller gave it
  const MappedArchive* kept = nullptr;  // null: open `path` for this call
  BlockCache* blocks = nullptr;         // decoded blocks to use; null: a cache of the call's own
};

// Opens and validates the archive; raises RuntimeError on failure.
std::optional<MappedArchive> map_archive_or_raise(std::string_view path);

// bytes: the stored file, assembled directly inside the new bytes object;
// for a symbolic link's path, the file it leads to within the archive
// (find_file_through_link).
PyObject* get_file(const ArchiveSource& source, std::string_view file_path);
// list of bytes: each path's content as get_file gives it, in the order
// asked (a path asked twice, or two paths of one file, give one object),
// the files read in storage order (read_files); the first path in the
// order asked that get_file would fail on raises what get_file raises.
PyObject* get_many_files(const ArchiveSource& source, std::span<const std::string> paths);
// list of {"path", "size", "sha256"} dicts in manifest order.
PyObject* list_archive(const ArchiveSource& source);
// The stored files' paths, in storage order, as a list.
PyObject* stored_paths(const MappedArchive& archive);
// What `members` selects, as read/member_selection.h selects it: a tuple of
// lists of str, (the files' paths in storage order, the directories', recorded
// or implied, in byte order, the symbolic links', the members that select neither a file nor a directory,
// the members that select nothing).
PyObject* selected_entries(const MappedArchive& archive, std::span<const std::string> members);
// list of EntryInfo, every entry of the tree in list_entries' order.
PyObject* list_archive_entries(const ArchiveSource& source);
// EntryInfo of the entry stored under `path`; RuntimeError "Entry not found
// in archive: {path}".
PyObject* describe_entry(const ArchiveSource& source, std::string_view path);
// None once every file is written below `output_dir`, and the rest of a
// recorded tree as `options` asks. `progress`: a callable or null (see
// CallWatcher).
PyObject* extract_archive(const ArchiveSource& source, std::string_view output_dir,
                          const ExtractOptions& options, PyObject* progress = nullptr);
// list of str: the path of every stored file that fails its check, read as
// get reads it (verify_files), in storage order; empty when all pass.
// `progress`: a callable or null (see CallWatcher).
PyObject* verify_archive(const ArchiveSource& source, PyObject* progress = nullptr);
// The nine-key info dict; the file size is looked up by the source's path
// now, or for an archive fetched from a source, is the size it told.
PyObject* describe_archive(const ArchiveSource& source);
// None once the archive is written. The header's creation time is
// SOURCE_DATE_EPOCH's when that is set (a decimal number; anything else is
// refused with RuntimeError before anything is read), else the clock's.
// With `warn_skipped`, a pack without metadata that left out symbolic links
// or empty directories says so once, as a UserWarning at the caller's line.
PyObject* pack_directory(std::string_view input_dir, std::string_view output, PackSettings settings,
                         PyObject* progress = nullptr, bool warn_skipped = false);

}  // namespace plom::module
