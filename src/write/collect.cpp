#include "write/collect.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "format/utf8.h"
#include "platform/file.h"
#include "platform/invariant.h"
#include "platform/path.h"
#include "platform/walk.h"

namespace plom {
namespace {

using platform::is_path_separator;

// Steps through a path one component at a time, the way path prefixes are
// compared: repeated separators count as one, and "." components are ignored
// except at the very start. A leading separator is a component of its own.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {}

  // The next component, or nothing at the end of the path.
  std::optional<std::string_view> next() {
    for (;;) {
      if (position_ == 0 && !path_.empty() && is_path_separator(path_[0])) {
        skip_separators();
        return path_.substr(0, 1);
      }
      skip_separators();
      if (position_ == path_.size()) return std::nullopt;
      size_t start = position_;
      while (position_ < path_.size() && !is_path_separator(path_[position_])) ++position_;
      std::string_view component = path_.substr(start, position_ - start);
      if (component != "." || start == 0) return component;
    }
  }

  // What follows the components taken so far, without leading separators.
  std::string_view rest() {
    skip_separators();
    return path_.substr(position_);
  }

 private:
  void skip_separators() {
    while (position_ < path_.size() && is_path_separator(path_[position_])) ++position_;
  }

  std::string_view path_;
  size_t position_ = 0;
};

// The three bytes in which a path carries an unpaired UTF-16 surrogate.
bool is_encoded_surrogate(std::string_view bytes, size_t i) {
  return bytes.size() - i >= 3 && uint8_t(bytes[i]) == 0xED && (uint8_t(bytes[i + 1]) & 0xE0) == 0xA0 &&
         (uint8_t(bytes[i + 2]) & 0xC0) == 0x80;
}

// Appends `bytes` as valid UTF-8: each maximal subpart of an ill-formed
// sequence becomes one U+FFFD, so a truncated sequence costs one replacement
// and the byte that cut it short is looked at afresh. Where names are UTF-16,
// each unpaired surrogate is one code unit and becomes one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
  const std::span<const uint8_t> unsigned_bytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (platform::NAMES_ARE_UTF16 && is_encoded_surrogate(bytes, i)) {
      out += REPLACEMENT;
      i += 3;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(unsigned_bytes, i);
    if (sequence.kind == Utf8Sequence::Kind::well_formed) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out += REPLACEMENT;
    }
    i += sequence.length;
  }
}

ArchiveError walk_error(const platform::WalkError& error) {
  if (error.path) {
    return ArchiveError::with_os_cause(
        "IO error for operation on " + *error.path + ": " + error.error.text(), error.error);
  }
  return ArchiveError::with_os_cause(error.error.text(), error.error);
}

}  // namespace

Result<std::string> archive_path_below(const std::string& root, const std::string& path) {
  ComponentCursor root_cursor(root);
  ComponentCursor path_cursor(path);
  while (auto root_component = root_cursor.next()) {
    if (path_cursor.next() != root_component) {
      return fail(ArchiveError::with_cause("strip prefix", "prefix not found"));
    }
  }
  std::string archive_path;
  append_utf8_lossy(archive_path, path_cursor.rest());
  for (char& c : archive_path) {
    if (c == '\\') c = '/';
  }
  return archive_path;
}

void InputTree::add(std::string_view source_path, std::string_view archive_path, uint64_t listed_size) {
  PLOM_INVARIANT(archive_path.size() <= UINT32_MAX && source_path.size() <= UINT32_MAX, "path too long");
  const auto derived = [&] {
    if (source_path.size() != source_prefix_.size() + archive_path.size()) return false;
    if (source_path.substr(0, source_prefix_.size()) != source_prefix_) return false;
    const std::string_view relative = source_path.substr(source_prefix_.size());
    for (size_t i = 0; i < relative.size(); ++i) {
      const char expected = archive_path[i] == '/' ? platform::PATH_SEPARATOR : archive_path[i];
      if (relative[i] != expected) return false;
    }
    return true;
  };
  Stored stored{listed_size, text_.size(), uint32_t(archive_path.size()), 0};
  text_.append(archive_path);
  if (source_path.empty() || !derived()) {
    stored.source_length = uint32_t(source_path.size());
    text_.append(source_path);
  }
  files_.push_back(stored);
}

void InputTree::sort_by_archive_path() {
  const std::string_view text = text_;
  std::sort(files_.begin(), files_.end(), [text](const Stored& a, const Stored& b) {
    return text.substr(a.text, a.archive_length) < text.substr(b.text, b.archive_length);
  });
  // A parent's path is a prefix of its children's, so it still comes first.
  const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(records_.directories.begin(), records_.directories.end(), by_path);
  std::sort(records_.links.begin(), records_.links.end(), by_path);
}

size_t FileIdentityHash::operator()(const FileIdentity& identity) const {
  return std::hash<uint64_t>{}(identity.inode) ^ (std::hash<uint64_t>{}(identity.device) << 1);
}

std::string InputTree::source_path(size_t index) const {
  const Stored& file = files_[index];
  if (file.source_length != 0) return text_.substr(file.text + file.archive_length, file.source_length);
  std::string path = source_prefix_;
  path.append(archive_path(index));
  if constexpr (platform::PATH_SEPARATOR != '/') {
    for (size_t i = source_prefix_.size(); i < path.size(); ++i) {
      if (path[i] == '/') path[i] = platform::PATH_SEPARATOR;
    }
  }
  return path;
}

InputFile InputTree::file(size_t index) const {
  return {source_path(index), std::string(archive_path(index)), listed_size(index)};
}

ArchiveError too_many_files(uint64_t count, uint64_t bytes, uint64_t manifest_limit) {
  return ArchiveError("Too many files for one archive: " + std::to_string(count) +
                      " files need a manifest of at least " + std::to_string(bytes) + " bytes, more than " +
                      std::to_string(manifest_limit));
}

namespace {

// The first file, in walk order, whose archive path an earlier file has
// too. Names that differ only in what is not UTF-8, or "\\" against "/", can
// meet in one archive path, and a reader would then find only one of them.
// Found by sorting hashes, which takes 16 bytes a file for a moment rather
// than a node of a hash set per file.
std::optional<size_t> first_repeated_path(const InputTree& tree) {
  std::vector<std::pair<uint64_t, uint32_t>> keyed(tree.size());
  for (size_t i = 0; i < tree.size(); ++i) {
    keyed[i] = {std::hash<std::string_view>{}(tree.archive_path(i)), uint32_t(i)};
  }
  std::sort(keyed.begin(), keyed.end());
  std::optional<size_t> first;
  for (size_t run = 0; run < keyed.size();) {
    size_t end = run + 1;
    while (end < keyed.size() && keyed[end].first == keyed[run].first) ++end;
    // Within a run of equal hashes, in walk order: a path met before is a repeat.
    for (size_t j = run + 1; j < end; ++j) {
      for (size_t k = run; k < j; ++k) {
        if (tree.archive_path(keyed[k].second) == tree.archive_path(keyed[j].second)) {
          if (!first || keyed[j].second < *first) first = keyed[j].second;
          break;
        }
      }
    }
    run = end;
  }
  return first;
}

// What the walk puts before each path below `root`.
std::string walk_prefix(const std::string& root) {
  if (root.empty() || platform::is_path_separator(root.back())) return root;
  return root + platform::PATH_SEPARATOR;
}

}  // namespace

InputCollector::InputCollector(const std::string& input_dir, uint64_t manifest_limit, ExclusionRules exclusions,
                               std::string skipped_name, bool metadata)
    : input_dir_(input_dir),
      manifest_limit_(manifest_limit),
      exclusions_(std::move(exclusions)),
      skipped_name_(std::move(skipped_name)),
      metadata_(metadata),
      tree_(walk_prefix(input_dir)),
      walker_(std::make_unique<platform::DirectoryWalker>(input_dir)) {}

InputCollector::~InputCollector() = default;

void InputCollector::leave_directories(size_t depth) {
  // The directory at depth d is open_directories_[d - 1].
  while (open_directories_.size() >= std::max<size_t>(depth, 1)) {
    if (!open_directories_.back()) ++tree_.records().skipped_empty_directories;
    open_directories_.pop_back();
  }
}

// With metadata, a directory or link below the root goes into the records;
// without, it is counted.
Status InputCollector::record(const platform::WalkEntry& entry, std::string archive_path) {
  TreeRecords& records = tree_.records();
  const bool directory = entry.type == platform::EntryType::directory;
  if (!metadata_) {
    if (directory) {
      leave_directories(entry.depth);
      open_directories_.push_back(false);
    } else {
      ++records.skipped_links;
    }
    return {};
  }
  auto status = walker_->status();
  if (!status) return fail(walk_error({entry.path, std::move(status).error()}));
  if (directory) {
    records.directories.push_back({std::move(archive_path), status->mode, status->mtime_ns});
    return {};
  }
  auto target = walker_->link_target();
  if (!target) return fail(walk_error({entry.path, std::move(target).error()}));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(target->data()), target->size());
  if (find_invalid_utf8(bytes)) {
    return fail(ArchiveError("Symbolic link " + archive_path + " has a target that is not UTF-8"));
  }
  records.links.push_back({std::move(archive_path), std::move(*target), status->mtime_ns});
  return {};
}

Result<std::optional<size_t>> InputCollector::next() {
  using platform::EntryType;
  while (auto item = walker_->next()) {
    if (!*item) return fail(walk_error(item->error()));
    const platform::WalkEntry& entry = **item;
    const bool directory = entry.type == EntryType::directory;
    const bool recorded = (directory || entry.type == EntryType::link) && entry.depth > 0;
    if (entry.type != EntryType::regular_file && !recorded) continue;
    // Counting needs no path; only recording and excluding do.
    if (recorded && !metadata_ && exclusions_.empty()) {
      PLOM_FORWARD_IF_ERROR(record(entry, {}));
      continue;
    }
    if (!skipped_name_.empty() && platform::split_last_component(entry.path).name == skipped_name_) continue;
    auto archive_path = archive_path_below(input_dir_, entry.path);
    PLOM_FORWARD_IF_ERROR(archive_path);
    if (entry.depth > 0 && exclusions_.excludes(*archive_path, directory)) {
      if (directory) walker_->skip_directory();
      continue;
    }
    if (recorded) {
      PLOM_FORWARD_IF_ERROR(record(entry, std::move(*archive_path)));
      continue;
    }
    if (metadata_) {
      auto status = walker_->status();
      if (!status) return fail(walk_error({entry.path, std::move(status).error()}));
      if (status->link_count > 1) {
        tree_.records().linked_files.emplace(*archive_path, FileIdentity{status->device, status->inode});
      }
    } else {
      leave_directories(entry.depth);
      for (auto open = open_directories_.rbegin(); open != open_directories_.rend() && !*open; ++open) *open = true;
    }
    tree_.add(entry.path, *archive_path, entry.size);
    const uint64_t count = tree_.size();
    if (count * LEAST_MANIFEST_BYTES_PER_FILE > manifest_limit_) {
      return fail(too_many_files(count, count * LEAST_MANIFEST_BYTES_PER_FILE, manifest_limit_));
    }
    return std::optional<size_t>(count - 1);
  }
  return std::optional<size_t>();
}

Status InputCollector::finish() {
  leave_directories(0);
  tree_.shrink_to_fit();
  if (auto repeated = first_repeated_path(tree_)) {
    return fail(ArchiveError("Two input files map to archive path " + std::string(tree_.archive_path(*repeated))));
  }
  return {};
}

Result<InputTree> collect_input_files(const std::string& input_dir, uint64_t manifest_limit,
                                      ExclusionRules exclusions) {
  InputCollector collector(input_dir, manifest_limit, std::move(exclusions));
  for (;;) {
    auto found = collector.next();
    PLOM_FORWARD_IF_ERROR(found);
    if (!*found) break;
  }
  PLOM_FORWARD_IF_ERROR(collector.finish());
  return collector.take_tree();
}

Result<OpenedInput> open_input_file(const InputFile& file, uint64_t most) {
  auto failed = [&](const platform::OsError& error) {
    return fail(ArchiveError::with_os_cause("reading " + file.archive_path, error));
  };
  auto opened = platform::File::open_read(file.source_path);
  if (!opened) return failed(opened.error());
  auto metadata = opened->metadata();
  if (!metadata) return failed(metadata.error());
  OpenedInput input;
  input.file = std::move(*opened);
  input.read_limit = std::min(metadata->size != 0 ? metadata->size : UNSIZED_READ_LIMIT, most);
  input.size = metadata->size;
  input.status = {metadata->executable ? EXECUTABLE_PERMISSIONS : PLAIN_PERMISSIONS, metadata->mode,
                  metadata->mtime_ns};
  return input;
}

Status read_input_range(const InputFile& file, const OpenedInput& opened, uint64_t position, size_t count,
                        ByteBuffer& out) {
  const size_t start = out.size();
  out.resize(start + count);  // not zeroed; trimmed to what arrived below
  auto got = opened.file.read_at(position, out.data() + start, count);
  out.resize(start + (got ? *got : 0));
  if (!got) return fail(ArchiveError::with_os_cause("reading " + file.archive_path, got.error()));
  return {};
}

Result<InputStatus> read_small_input_file(const InputFile& file, ByteBuffer& out) {
  out.clear();
  auto opened = open_input_file(file, SMALL_READ_LIMIT);
  PLOM_FORWARD_IF_ERROR(opened);
  // Read front to back rather than by position: some files of /proc and
  // /sys answer only that.
  auto read = opened->file.read_up_to(out, size_t(opened->read_limit));
  if (!read) return fail(ArchiveError::with_os_cause("reading " + file.archive_path, read.error()));
  return opened->status;
}


}  // namespace plom
