#include "read/extract.h"

#include <string_view>

#include "platform/file.h"
#include "platform/output_dir.h"
#include "platform/path.h"
#include "read/read_file.h"

namespace plom {
namespace {

// The path without its last component, trailing separators ignored; empty
// when there is no earlier component.
std::string_view parent_of(std::string_view path) {
  auto trim_trailing_separators = [](std::string_view p) {
    while (!p.empty() && platform::is_path_separator(p.back())) p.remove_suffix(1);
    return p;
  };
  std::string_view rest = trim_trailing_separators(path);
  while (!rest.empty() && !platform::is_path_separator(rest.back())) rest.remove_suffix(1);
  const std::string_view parent = trim_trailing_separators(rest);
  // A root alone ("/") is still a parent to create, unlike nothing at all.
  return parent.empty() && !rest.empty() ? rest.substr(0, 1) : parent;
}

}  // namespace

bool is_unsafe_entry_path(const std::string& entry_path) {
  std::string_view path = entry_path;
  if (!path.empty() && platform::is_any_path_separator(path.front())) return true;
  if (platform::starts_with_drive_designator(path)) return true;
  // The system would cut the path short at a NUL and write somewhere else.
  if (path.find('\0') != std::string_view::npos) return true;
  while (!path.empty()) {
    size_t end = 0;
    while (end < path.size() && !platform::is_any_path_separator(path[end])) ++end;
    if (path.substr(0, end) == "..") return true;
    path.remove_prefix(end == path.size() ? end : end + 1);
  }
  return false;
}

std::string join_output_path(const std::string& output_dir, const std::string& entry_path) {
  if (output_dir.empty()) return entry_path;
  std::string joined = output_dir;
  bool needs_separator = !platform::is_any_path_separator(output_dir.back());
  // "C:" alone means the current directory of drive C.
  if (platform::HAS_DRIVE_DESIGNATORS && output_dir.size() == 2 &&
      platform::starts_with_drive_designator(output_dir)) {
    needs_separator = false;
  }
  if (needs_separator) joined += platform::PATH_SEPARATOR;
  joined += entry_path;
  return joined;
}

Status extract_all(const MappedArchive& archive, const std::string& output_dir,
                   BlockCache& cache, const RunOptions& options) {
  (void)options;
  ByteBuffer content;
  // Entries are created beneath the output directory, never through a link
  // that leads out of it.
  platform::OutputDirectory output(output_dir);
  auto refuse = [](const FileEntry& entry) {
    return fail(ArchiveError("Refusing to extract unsafe path: " + entry.path));
  };
  // Files of one directory usually follow each other; its creation is not
  // asked for again while it stays the same.
  std::string last_created_parent;
  for (const FileEntry& entry : archive.manifest().files) {
    if (is_unsafe_entry_path(entry.path)) return refuse(entry);
    if (Status read = read_file(archive, entry.path, cache, content); !read) return read;

    const std::string output_path = join_output_path(output_dir, entry.path);
    const std::string_view parent = parent_of(output_path);
    if (!parent.empty() && parent != last_created_parent) {
      last_created_parent.assign(parent);
      if (auto created = output.create_parent_directories(entry.path); !created) {
        if (created.error().escapes) return refuse(entry);
        return fail(ArchiveError("Failed to create directory: " + created.error().os.text()));
      }
    }

    auto file = output.create_file(entry.path, entry.permissions == EXECUTABLE_PERMISSIONS);
    if (!file) {
      if (file.error().escapes) return refuse(entry);
      return fail(ArchiveError("Failed to write " + output_path + ": " + file.error().os.text()));
    }
    if (auto written = file->write_all(content.span()); !written) {
      return fail(ArchiveError("Failed to write " + output_path + ": " + written.error().text()));
    }
  }
  return {};
}

}  // namespace plom
