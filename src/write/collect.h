// Input collection: the regular files below `input_dir` in walk order, each
// with the "/"-separated UTF-8 path it is stored under; opening, reading and
// hashing one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "platform/buffer.h"
#include "platform/file.h"
#include "platform/walk.h"
#include "write/exclude.h"
#include "write/policy.h"

namespace plom {

struct InputFile {
  std::string source_path;   // as the walk produced it; used only to open the file
  std::string archive_path;  // relative to input_dir, UTF-8, "/" separators
  uint64_t listed_size = 0;  // as the walk listed it
};

// A file whatever its names: names with one identity are hard links of
// one file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  size_t operator()(const FileIdentity& identity) const;
};

// What a walk collects beside the regular files. With metadata: every
// directory below the root and every symbolic link, in walk order, and the
// identity of each file that has more than one name, by archive path.
// Without: how many links, and directories holding nothing packed (however
// deep), it left out.
struct TreeRecords {
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::vector<DirectoryEntry> directories;
  std::vector<LinkEntry> links;
  std::unordered_map<std::string, FileIdentity, PathHash, std::equal_to<>> linked_files;
  uint64_t skipped_links = 0;
  uint64_t skipped_empty_directories = 0;

  // The identity of the file at `archive_path` if it has other names.
  const FileIdentity* identity(std::string_view archive_path) const {
    if (linked_files.empty()) return nullptr;
    auto found = linked_files.find(archive_path);
    return found == linked_files.end() ? nullptr : &found->second;
  }
};

// The collected files in walk order, held compactly: a tree may hold
// millions of files, so each costs 24 bytes and its path text once, in one
// arena. A source path is kept apart only where it is not the walk's prefix
// followed by the archive path (in the system's separators), as it is for
// nearly every file.
class InputTree {
 public:
  // `source_prefix`: what the walk put before each relative path.
  explicit InputTree(std::string source_prefix = {}) : source_prefix_(std::move(source_prefix)) {}

  // Puts the files, directories and links in the byte order of their
  // archive paths.
  void sort_by_archive_path();

  TreeRecords& records() { return records_; }
  const TreeRecords& records() const { return records_; }

  void add(std::string_view source_path, std::string_view archive_path, uint64_t listed_size);
  void add(const InputFile& file) { add(file.source_path, file.archive_path, file.listed_size); }

  // Gives back the room kept for growth, once every file is added.
  void shrink_to_fit() {
    files_.shrink_to_fit();
    text_.shrink_to_fit();
  }

  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  std::string_view archive_path(size_t index) const {
    const Stored& file = files_[index];
    return std::string_view(text_).substr(file.text, file.archive_length);
  }
  uint64_t listed_size(size_t index) const { return files_[index].listed_size; }
  std::string source_path(size_t index) const;
  // The file as the reading functions below take it.
  InputFile file(size_t index) const;

 private:
  struct Stored {
    uint64_t listed_size;
    uint64_t text;             // where the archive path starts in text_
    uint32_t archive_length;
    uint32_t source_length;    // 0: derived from the prefix; else stored after the archive path
  };
  std::string source_prefix_;
  std::string text_;
  std::vector<Stored> files_;
  TreeRecords records_;
};

// A file is read up to the size it has when opened, so one that keeps
// growing still has an end. One whose size then reads 0 (as those of /proc
// and /sys do) is read to its end, but no further than UNSIZED_READ_LIMIT.
// A small file goes whole into a shared block; to keep blocks near their
// size it is never read further than SMALL_READ_LIMIT, whatever it has grown
// to since the walk.
inline constexpr uint64_t UNSIZED_READ_LIMIT = CHUNK_SIZE;
inline constexpr uint64_t SMALL_READ_LIMIT = CHUNK_SIZE;

// The least number of manifest body bytes each file takes, whatever it holds.
inline constexpr uint64_t LEAST_MANIFEST_BYTES_PER_FILE = MIN_FILE_ENTRY_SIZE;

// "Too many files for one archive: {count} files need a manifest of at least
// {bytes} bytes, more than {limit}".
ArchiveError too_many_files(uint64_t count, uint64_t bytes, uint64_t manifest_limit);

// Walks `input_dir` and collects its regular files one at a time, so that
// they can be read while the walk goes on.
class InputCollector {
 public:
  // Entries that `exclusions` name are left out, excluded directories not
  // walked; so is a file named `skipped_name`, wherever it lies: the
  // packer's own unfinished output, when that has a name. With `metadata`
  // the tree's records (TreeRecords) are collected too.
  explicit InputCollector(const std::string& input_dir, uint64_t manifest_limit = MAX_MANIFEST_BODY_SIZE,
                          ExclusionRules exclusions = {}, std::string skipped_name = {}, bool metadata = false);
  ~InputCollector();

  // The next regular file, as its position in tree(); nothing once the walk
  // has ended. Errors: the walk's, "IO error for operation on {path}:
  // {error}" over the system error (with metadata, also of an entry's
  // status or a link's target); "Symbolic link {path} has a target that is
  // not UTF-8"; "strip prefix" over "prefix not found";
  // too_many_files as soon as the files found could not fit one manifest of
  // at most `manifest_limit` bytes.
  Result<std::optional<size_t>> next();
  // Once next() gave nothing: "Two input files map to archive path {path}".
  Status finish();

  const InputTree& tree() const { return tree_; }
  InputTree take_tree() { return std::move(tree_); }

 private:
  std::string input_dir_;
  uint64_t manifest_limit_;
  ExclusionRules exclusions_;
  std::string skipped_name_;
  bool metadata_;
  InputTree tree_;
  std::unique_ptr<platform::DirectoryWalker> walker_;
  // Without metadata: whether each directory being walked, outermost first,
  // holds anything packed so far.
  std::vector<bool> open_directories_;

  Status record(const platform::WalkEntry& entry, std::string archive_path);
  // The directories being walked that an entry at `depth` lies outside of
  // are done: those holding nothing are counted.
  void leave_directories(size_t depth);
};

// The whole walk at once, with the errors above.
Result<InputTree> collect_input_files(const std::string& input_dir,
                                      uint64_t manifest_limit = MAX_MANIFEST_BODY_SIZE,
                                      ExclusionRules exclusions = {});

// What a file's entry records of the file itself, from the status taken as
// it is opened, the one that gives the size it is read to.
struct InputStatus {
  uint64_t permissions = PLAIN_PERMISSIONS;  // EXECUTABLE_PERMISSIONS for a file anyone may execute
  uint32_t mode = 0;                         // every mode bit, for a pack with metadata
  int64_t mtime_ns = 0;
};

struct OpenedInput {
  platform::File file;
  uint64_t read_limit = 0;  // bytes to read at most, as above
  uint64_t size = 0;        // as its status gave it: 0 for one that tells none
  InputStatus status;
};

// Opens the file to read at most `most` bytes of it (SMALL_READ_LIMIT for a
// small file). Errors: "reading {archive_path}" over the system error.
Result<OpenedInput> open_input_file(const InputFile& file, uint64_t most);

// Appends to `out` up to `count` bytes from `position`; fewer only where the
// file ends. Safe to call from several threads on one opened file.
Status read_input_range(const InputFile& file, const OpenedInput& opened, uint64_t position, size_t count,
                        ByteBuffer& out);

// Replaces `out` with a small file's contents, up to its read limit, and
// gives its status.
Result<InputStatus> read_small_input_file(const InputFile& file, ByteBuffer& out);

// The relative path below `root` as an archive path: invalid UTF-8 sequences
// become U+FFFD, "\\" becomes "/". Fails with "strip prefix" when `path` does
// not start with `root` (compared by whole components).
Result<std::string> archive_path_below(const std::string& root, const std::string& path);

}  // namespace plom
