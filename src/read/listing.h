// Answers from the manifest and header alone: the file listing and the
// archive summary.
#pragma once

#include <cstdint>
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

// Looks the file's size up by `archive_path` on every call. If that fails the
// error is the operating system's text alone.
Result<ArchiveInfo> archive_info(const MappedArchive& archive, const std::string& archive_path);
// The same for an archive of `archive_size` bytes, as a fetched one's
// source told when it was opened.
ArchiveInfo archive_info(const MappedArchive& archive, uint64_t archive_size);

}  // namespace plom
