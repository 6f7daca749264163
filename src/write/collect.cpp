#include "write/collect.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "format/utf8.h"
#include "platform/file.h"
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

Result<std::vector<InputFile>> collect_input_files(const std::string& input_dir) {
  std::vector<InputFile> files;
  platform::DirectoryWalker walker(input_dir);
  while (auto item = walker.next()) {
    if (!*item) return fail(walk_error(item->error()));
    const platform::WalkEntry& entry = **item;
    if (entry.type != platform::EntryType::regular_file) continue;
    auto archive_path = archive_path_below(input_dir, entry.path);
    if (!archive_path) return fail(std::move(archive_path).error());
    files.push_back({entry.path, std::move(*archive_path), entry.size});
  }
  // Names that differ only in what is not UTF-8, or "\\" against "/", can
  // meet in one archive path, and a reader would then find only one of them.
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  for (const InputFile& file : files) {
    if (!seen.insert(file.archive_path).second) {
      return fail(ArchiveError("Two input files map to archive path " + file.archive_path));
    }
  }
  return files;
}

Result<OpenedInput> open_input_file(const InputFile& file, uint64_t most) {
  auto failed = [&](const platform::OsError& error) {
    return fail(ArchiveError::with_os_cause("reading " + file.archive_path, error));
  };
  auto opened = platform::File::open_read(file.source_path);
  if (!opened) return failed(opened.error());
  auto size = opened->size();
  if (!size) return failed(size.error());
  auto executable = opened->is_executable();
  if (!executable) return failed(executable.error());
  OpenedInput input;
  input.file = std::move(*opened);
  input.read_limit = std::min(*size != 0 ? *size : UNSIZED_READ_LIMIT, most);
  input.permissions = *executable ? EXECUTABLE_PERMISSIONS : PLAIN_PERMISSIONS;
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

Result<uint64_t> read_small_input_file(const InputFile& file, ByteBuffer& out) {
  out.clear();
  auto opened = open_input_file(file, SMALL_READ_LIMIT);
  if (!opened) return fail(std::move(opened).error());
  // Read front to back rather than by position: some files of /proc and
  // /sys answer only that.
  auto read = opened->file.read_up_to(out, size_t(opened->read_limit));
  if (!read) return fail(ArchiveError::with_os_cause("reading " + file.archive_path, read.error()));
  return opened->permissions;
}


}  // namespace plom
