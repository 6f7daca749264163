// Answers from the manifest and header alone: the file listing, the
// per-entry view of the whole tree and the archive summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/container.h"
#include "format/digest.h"
#include "format/error.h"

namespace plom {

// Views into the archive's manifest: valid while the archive is.
struct FileListing {
  std::string_view path;
  uint64_t size;
  Sha256Digest sha256;

  bool operator==(const FileListing&) const = default;
};

enum class EntryKind { file, directory, symlink };

// One entry of the tree an archive records, as a reader shows it. Views
// into the archive's manifest, as FileListing's.
struct EntryListing {
  std::string_view path;
  EntryKind kind = EntryKind::file;
  uint64_t size = 0;  // a file's content; 0 for a directory or a link
  uint32_t mode = 0;  // the mode bits, at most MODE_BITS
  std::optional<int64_t> mtime_ns;  // where the archive records it
  std::string_view target;  // a link's
  std::optional<Sha256Digest> sha256;  // a file's
  // A file recorded as a hard link: the path of its first name.
  std::optional<std::string_view> hardlink;

  bool operator==(const EntryListing&) const = default;
};

// The mode a file is given: its recorded bits with metadata, else, as
// extraction gives it, 0755 where the stored permissions are exactly that
// and 0644 otherwise.
uint32_t file_mode(const FileEntry& entry);
// A directory's where none is recorded, and every link's.
inline constexpr uint32_t DIRECTORY_MODE = 0755;
inline constexpr uint32_t LINK_MODE = 0777;

struct ArchiveInfo {
  uint64_t files;
  uint64_t blocks;
  uint64_t chunks;
  uint64_t chunk_size;
  std::string version;  // "{major}.{minor}"
  uint64_t created;
  double ratio;  // compressed_size / total_size, 0.0 when total_size is 0
  uint64_t total_size;
  uint64_t compressed_size;  // the archive file's size on disk now
};

// One view a file, so the listing follows the size of the manifest, which
// opening keeps within what the archive's size allows.
std::vector<FileListing> list_files(const MappedArchive& archive);

// Every entry: the files in file order, the directories the archive
// records in their order, those only its paths pass through (parents
// first, as the paths first pass them), then the symbolic links in their
// order. The files are list_files' own.
std::vector<EntryListing> list_entries(const MappedArchive& archive);

// The entry stored under `path` (byte for byte): a file (of two with one
// path, the later), else a symbolic link, else a directory recorded or one
// that a path passes through. "Entry not found in archive: {path}".
Result<EntryListing> find_entry(const MappedArchive& archive, std::string_view path);

// Looks the file's size up by `archive_path` on every call. If that fails the
// error is the operating system's text alone.
Result<ArchiveInfo> archive_info(const MappedArchive& archive, const std::string& archive_path);
// The same for an archive of `archive_size` bytes, as a fetched one's
// source told when it was opened.
ArchiveInfo archive_info(const MappedArchive& archive, uint64_t archive_size);

}  // namespace plom
