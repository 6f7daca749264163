#include "platform/file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/file_system_space.h"
#include "platform/make_directory.h"
#include "platform/path.h"
#include "platform/units.h"

namespace plom::platform {
namespace {

// Room added when a read without a size hint fills its buffer.
constexpr size_t MIN_READ_GROWTH = 64 * KiB;

}  // namespace

OsStatus File::read_to_end(ByteBuffer& out, uint64_t size_hint) {
  if (size_hint != 0) out.reserve(out.size() + size_t(size_hint));
  for (;;) {
    if (out.size() == out.capacity()) {
      // Probe before growing: with an exact hint the buffer is full just
      // when the file ends, and growing it would only touch fresh memory.
      uint8_t probe[32];
      auto got = read_some(probe, sizeof probe);
      PLOM_FORWARD_IF_ERROR(got);
      if (*got == 0) return {};
      out.reserve(std::max(out.capacity() * 2, out.size() + MIN_READ_GROWTH));
      out.append(probe, *got);
      continue;
    }
    size_t filled = out.size();
    out.resize(out.capacity());  // no zeroing; trimmed to what arrived below
    auto got = read_some(out.data() + filled, out.size() - filled);
    out.resize(filled + (got ? *got : 0));
    PLOM_FORWARD_IF_ERROR(got);
    if (*got == 0) return {};
  }
}

OsStatus File::read_up_to(ByteBuffer& out, size_t limit) {
  const size_t start = out.size();
  out.reserve(start + limit);
  while (out.size() - start < limit) {
    size_t filled = out.size();
    out.resize(start + limit);
    auto got = read_some(out.data() + filled, out.size() - filled);
    out.resize(filled + (got ? *got : 0));
    PLOM_FORWARD_IF_ERROR(got);
    if (*got == 0) break;
  }
  return {};
}

OsStatus File::write_all(std::span<const uint8_t> bytes) {
  size_t written = 0;
  return write_all(bytes, written);
}

BufferedWriter::BufferedWriter(File file, size_t capacity) : file_(std::move(file)), capacity_(capacity) {
  buffer_.reserve(capacity);
}

BufferedWriter::~BufferedWriter() {
  // A last attempt for whatever is still held; nobody is left to hear of a failure.
  if (!buffer_.empty()) (void)flush();
}

OsStatus BufferedWriter::write(std::span<const uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    PLOM_FORWARD_IF_ERROR(flush());
  }
  if (bytes.size() >= capacity_) {
    // Large writes go straight to the file rather than through a copy.
    PLOM_FORWARD_IF_ERROR(file_.write_all(bytes));
  } else {
    buffer_.append(bytes);
  }
  position_ += bytes.size();
  return {};
}

OsStatus BufferedWriter::flush() {
  size_t written = 0;
  OsStatus status = file_.write_all(buffer_.span(), written);
  // Keep only what did not reach the file, so a later attempt neither
  // repeats nor loses bytes.
  size_t left = buffer_.size() - written;
  if (left != 0) std::memmove(buffer_.data(), buffer_.data() + written, left);
  buffer_.resize(left);
  return status;
}

OsStatus BufferedWriter::seek(uint64_t position) {
  PLOM_FORWARD_IF_ERROR(flush());
  PLOM_FORWARD_IF_ERROR(file_.seek(position));
  position_ = position;
  return {};
}

OsStatus create_directories(const std::string& path) {
  if (path.empty()) return {};
  OsStatus made = make_directory(path);
  if (made) return {};
  if (is_missing_parent(made.error())) {
    // Create the parent first, then try again. Nothing is left to create
    // above a root ("/", "\", "C:\") or a bare drive ("C:").
    const std::string_view parent = parent_path(path);
    const bool bare_drive = HAS_DRIVE_DESIGNATORS && parent.size() == 2 && parent[1] == ':';
    if (parent.empty() || is_path_separator(parent.back()) || bare_drive) return made;
    if (auto parents = create_directories(std::string(parent)); !parents) {
      return tells_less_than_child(parents.error()) ? made : parents;
    }
    made = make_directory(path);
    if (made) return {};
  }
  // Existing directories count as success, also when someone else made it meanwhile.
  if (is_taken_name(made.error()) && is_directory(path)) return {};
  return made;
}

std::optional<uint64_t> free_space(const std::string& path) {
  std::string asked = path.empty() ? "." : path;
  for (;;) {
    auto space = file_system_space(asked);
    if (space) {
      if (space->total == 0) return std::nullopt;
      return space->available;
    }
    if (!is_missing_path(space.error()) || asked == ".") return std::nullopt;
    // Still to be made: it will be made on its parent's file system.
    const std::string_view parent = parent_path(asked);
    asked = parent.empty() ? "." : std::string(parent);
  }
}

}  // namespace plom::platform
