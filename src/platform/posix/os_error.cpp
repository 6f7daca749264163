#include "platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace plom::platform {
namespace {

// strerror_r has two shapes: the XSI one returns 0 and fills the buffer, the
// GNU one returns the message, which may or may not live in the buffer.
// Only one of the two is used, depending on the C library.
[[maybe_unused]] const char* message_from(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* message_from(const char* result, const char*) { return result; }

std::string system_message(int code) {
  char buffer[256] = {};
  const char* message = message_from(strerror_r(code, buffer, sizeof buffer), buffer);
  if (message == nullptr || *message == '\0') return "Unknown error " + std::to_string(code);
  std::string_view text(message);
  while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back()) != nullptr) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

OsError OsError::last() { return from_code(errno); }

std::string OsError::text() const {
  if (!message.empty()) return message;
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace plom::platform
