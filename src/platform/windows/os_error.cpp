/*
 * Captures the calling thread's last Windows error and words it as UTF-8 text, using the system's
 * message when the error carries none of its own.
 */
#include "platform/os_error.h"

#include <windows.h>

#include <string_view>

#include "platform/windows/wide.h"

namespace plom::platform {
namespace {

std::string system_message(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      DWORD(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // If the lookup failed, buffer is still null and the empty view leads to the "Unknown error"
  // text.
  std::wstring_view text(buffer, buffer != nullptr ? length : 0);
  while (!text.empty() && std::wstring_view(L" \t\r\n\v\f").find(text.back()) != std::wstring_view::npos) {
    text.remove_suffix(1);
  }
  std::string message = utf8_from_wide(text);
  // Only now, as text is a view into this buffer.
  LocalFree(buffer);
  if (message.empty()) return "Unknown error " + std::to_string(code);
  return message;
}

}  // namespace

OsError OsError::last() { return from_code(int(GetLastError())); }

std::string OsError::text() const {
  if (!message.empty()) return message;
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace plom::platform
