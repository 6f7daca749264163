#include "platform/windows/rename_open.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/windows/wide.h"

namespace plom::platform {
namespace {

// The extended rename, spelled out here because headers declare it only for
// builds that require that version.
constexpr auto FILE_RENAME_INFO_EX = FILE_INFO_BY_HANDLE_CLASS(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;

}  // namespace

bool rename_open_file_over(HANDLE file, const std::wstring& destination) {
  auto absolute = absolute_system_path(destination);
  if (!absolute) return false;
  // The rename takes a native path: \??\ where the Win32 form has \\?\.
  std::wstring native = L"\\??\\" + absolute->substr(4);
  const size_t name_offset = offsetof(FILE_RENAME_INFO, FileName);
  std::vector<unsigned char> buffer(name_offset + (native.size() + 1) * sizeof(wchar_t));
  const DWORD flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
  std::memcpy(buffer.data(), &flags, sizeof flags);  // the first field: flags, or a BOOLEAN on older systems
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(native.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + name_offset, native.c_str(), (native.size() + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FILE_RENAME_INFO_EX, buffer.data(), DWORD(buffer.size()));
}

}  // namespace plom::platform
