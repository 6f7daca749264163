/*
 * Builds what a reader shows of an archive out of its parsed manifest: a listing of every entry,
 * the listing of one path, and totals for the whole archive. One small builder for each kind of
 * entry fills in the listing, and the full list and the lookup both use them, so an entry reads
 * the same either way. Directories that no record names are worked out from the stored paths, by
 * cutting these at their slashes.
 */
#include "read/listing.h"

#include <unordered_set>

#include "platform/file.h"

namespace plom {
namespace {

// Stands for "not a hard link". Position 0 cannot, as it is a real file.
constexpr size_t NO_FIRST = SIZE_MAX;

EntryListing listing_of(std::string_view path, EntryKind kind, uint32_t mode) {
  EntryListing listing;
  listing.path = path;
  listing.kind = kind;
  listing.mode = mode;
  return listing;
}

// `first` is the position of the file's first name, or NO_FIRST.
EntryListing file_listing(const Manifest& manifest, size_t position, size_t first) {
  const FileEntry& entry = manifest.files[position];
  EntryListing listing = listing_of(entry.path(), EntryKind::file, file_mode(entry));
  listing.size = entry.size;
  // Without metadata the time stays unset, so that it cannot be taken for a recorded time of 0.
  if (entry.has_metadata) listing.mtime_ns = entry.mtime_ns;
  listing.sha256 = entry.sha256;
  if (first != NO_FIRST) listing.hardlink = manifest.files[first].path();
  return listing;
}

EntryListing directory_listing(const DirectoryEntry& directory) {
  EntryListing listing = listing_of(directory.path, EntryKind::directory, directory.mode);
  listing.mtime_ns = directory.mtime_ns;
  return listing;
}

// A directory no entry records, only paths pass through.
EntryListing implied_directory_listing(std::string_view path) {
  return listing_of(path, EntryKind::directory, DIRECTORY_MODE);
}

EntryListing link_listing(const LinkEntry& link) {
  EntryListing listing = listing_of(link.path, EntryKind::symlink, LINK_MODE);
  listing.mtime_ns = link.mtime_ns;
  listing.target = link.target;
  return listing;
}

// Calls `visit` with the path of every entry, files, directories and links.
template <typename Visit>
void each_path(const Manifest& manifest, Visit visit) {
  // Files come before directories and links, and list_entries lists implied directories in the
  // order this walk first passes them.
  for (const FileEntry& entry : manifest.files) visit(entry.path());
  if (!manifest.tree) return;
  for (const DirectoryEntry& directory : manifest.tree->directories) visit(std::string_view(directory.path));
  for (const LinkEntry& link : manifest.tree->links) visit(std::string_view(link.path));
}

// Calls `visit` with each directory `path` passes through: the text before
// each of its slashes, where that ends in a name.
template <typename Visit>
void each_parent(std::string_view path, Visit visit) {
  // "a/b/c" gives "a", then "a/b". In "/a//b" the first slash and the last one follow no name, so
  // only "/a" is visited.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (slash > 0 && path[slash - 1] != '/') visit(path.substr(0, slash));
  }
}

}  // namespace

uint32_t file_mode(const FileEntry& entry) {
  if (entry.has_metadata) return uint32_t(entry.permissions & MODE_BITS);
  // The permissions are compared whole, not bit by bit: a stored 0700 without metadata gives
  // PLAIN_PERMISSIONS although its owner bit for execution is set.
  return entry.permissions == EXECUTABLE_PERMISSIONS ? uint32_t(EXECUTABLE_PERMISSIONS)
                                                     : uint32_t(PLAIN_PERMISSIONS);
}

std::vector<FileListing> list_files(const MappedArchive& archive) {
  const auto& files = archive.manifest().files;
  std::vector<FileListing> listing;
  listing.reserve(files.size());
  for (const FileEntry& entry : files) listing.push_back({entry.path(), entry.size, entry.sha256});
  return listing;
}

std::vector<EntryListing> list_entries(const MappedArchive& archive) {
  const Manifest& manifest = archive.manifest();
  // Filled once from the hard links, so that no file needs a search through them. Both positions
  // in a link must lie within `files`. Where two links name one file the later one stands, as in
  // find_entry.
  std::vector<size_t> firsts(manifest.files.size(), NO_FIRST);
  if (manifest.tree) {
    for (const HardLink& link : manifest.tree->hard_links) firsts[link.file] = link.first;
  }
  std::vector<EntryListing> listing;
  listing.reserve(manifest.files.size());
  for (size_t i = 0; i < manifest.files.size(); ++i) listing.push_back(file_listing(manifest, i, firsts[i]));
  // Takes the recorded directories before any path is cut up, so that what is newly inserted below
  // is a directory no entry records.
  std::unordered_set<std::string_view> directories;
  if (manifest.tree) {
    for (const DirectoryEntry& directory : manifest.tree->directories) {
      listing.push_back(directory_listing(directory));
      directories.insert(directory.path);
    }
  }
  // With files "a/b/x" and "a/c" and "a/b" recorded, only "a" is added: "a/b" is in the set from
  // the start, and "a" is new just the first time.
  each_path(manifest, [&](std::string_view path) {
    each_parent(path, [&](std::string_view parent) {
      if (directories.insert(parent).second) listing.push_back(implied_directory_listing(parent));
    });
  });
  if (manifest.tree) {
    for (const LinkEntry& link : manifest.tree->links) listing.push_back(link_listing(link));
  }
  return listing;
}

Result<EntryListing> find_entry(const MappedArchive& archive, std::string_view path) {
  const Manifest& manifest = archive.manifest();
  // The kinds are tried in a fixed order, files, links, recorded directories, implied ones, and
  // the first that has the path answers.
  if (auto position = archive.find_file(path)) {
    size_t first = NO_FIRST;
    if (manifest.tree) {
      for (const HardLink& link : manifest.tree->hard_links) {
        if (link.file == *position) first = link.first;
      }
    }
    return file_listing(manifest, *position, first);
  }
  if (manifest.tree) {
    const auto& links = manifest.tree->links;
    // The test comes before the decrement, so `i` runs from the last position down to 0 and an
    // empty list is not entered. Going backwards finds the later of two links with one path.
    for (size_t i = links.size(); i-- > 0;) {
      if (links[i].path == path) return link_listing(links[i]);
    }
    const auto& directories = manifest.tree->directories;
    for (size_t i = directories.size(); i-- > 0;) {
      if (directories[i].path == path) return directory_listing(directories[i]);
    }
  }
  bool passed_through = false;
  each_path(manifest, [&](std::string_view stored) {
    // The length is compared first, which keeps the index in range. The slash must follow at once:
    // "a/b" is passed through by "a/b/c" but not by "a/bc". An empty path or one ending in a slash
    // is refused, as each_parent gives neither: otherwise "a/" would be found in "a//b".
    passed_through = passed_through || (stored.size() > path.size() && stored[path.size()] == '/' &&
                                        stored.starts_with(path) && !path.empty() && path.back() != '/');
  });
  if (passed_through) return implied_directory_listing(path);
  return fail(ArchiveError("Entry not found in archive: " + std::string(path)));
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

  // The sizes are made doubles before dividing, which keeps the fraction: 250 bytes of archive for
  // 1000 bytes of files give 0.25.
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
