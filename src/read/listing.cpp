#include "read/listing.h"

#include "platform/file.h"

namespace plom {

std::vector<FileListing> list_files(const MappedArchive& archive) {
  const auto& files = archive.manifest().files;
  std::vector<FileListing> listing;
  listing.reserve(files.size());
  for (const FileEntry& entry : files) listing.push_back({entry.path(), entry.size, entry.sha256});
  return listing;
}

Result<ArchiveInfo> archive_info(const MappedArchive& archive, const std::string& archive_path) {
  // Asked anew each time: the file may have changed since it was opened.
  auto compressed_size = platform::file_size(archive_path);
  if (!compressed_size) return fail(ArchiveError::from_os(compressed_size.error()));
  return archive_info(archive, *compressed_size);
}

ArchiveInfo archive_info(const MappedArchive& archive, uint64_t archive_size) {
  const Manifest& manifest = archive.manifest();
  uint64_t total_size = 0;  // wraps like the sizes it adds up
  for (const FileEntry& entry : manifest.files) total_size += entry.size;

  return ArchiveInfo{
      .files = manifest.files.size(),
      .blocks = manifest.blocks.size(),
      .chunks = manifest.chunks.size(),
      .chunk_size = manifest.chunk_size,
      .version = std::to_string(archive.header().version_major) + "." +
                 std::to_string(archive.header().version_minor),
      .created = archive.header().created,
      .ratio = total_size == 0 ? 0.0 : double(archive_size) / double(total_size),
      .total_size = total_size,
      .compressed_size = archive_size,
  };
}

}  // namespace plom
