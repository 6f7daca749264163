#include "platform/file.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

}  // namespace plom::platform
