#include "platform/pending_output.h"

#include <windows.h>

#include <utility>

#include "platform/handle.h"
#include "platform/partial_name.h"
#include "platform/windows/rename_open.h"
#include "platform/windows/wide.h"

namespace plom::platform {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path a symbolic link leads to, in full; the path itself if it is none.
std::wstring resolve_link(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  const OwnedHandle target(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!target) return path;
  std::wstring resolved(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(target.get(), resolved.data(), DWORD(resolved.size()), VOLUME_NAME_DOS);
  if (length >= resolved.size()) {
    resolved.resize(length);
    length = GetFinalPathNameByHandleW(target.get(), resolved.data(), DWORD(resolved.size()), VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= resolved.size()) return path;
  resolved.resize(length);
  return resolved;
}

}  // namespace

OsResult<PendingOutput> PendingOutput::create(const std::string& destination) {
  auto wide = system_path(destination);
  PLOM_FORWARD_IF_ERROR(wide);
  const std::wstring target = resolve_link(*wide);
  PendingOutput pending;
  pending.destination_ = utf8_from_wide(target);

  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A directory fails as it would for any writer that opens it.
    return fail(OsError::from_code(ERROR_ACCESS_DENIED));
  }

  // The stand-in beside the destination, created exclusively.
  const size_t name_start = target.find_last_of(L"\\/:") + 1;  // 0 when there is no separator
  const std::wstring directory = target.substr(0, name_start);
  const std::string name = utf8_from_wide(std::wstring_view(target).substr(name_start));
  for (int attempt = 0;; ++attempt) {
    const std::wstring candidate = directory + wide_from_utf8(platform::partial_name(name));
    // DELETE lets commit() rename the file through this very handle.
    HANDLE handle = CreateFileW(candidate.c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      pending.file_ = File::adopt(handle);
      pending.partial_path_ = utf8_from_wide(candidate);
      return pending;
    }
    const OsError error = OsError::last();
    if ((error.code != ERROR_FILE_EXISTS && error.code != ERROR_ALREADY_EXISTS) || attempt == PARTIAL_NAME_ATTEMPTS) {
      return fail(error);
    }
  }
}

void PendingOutput::remove_partial(const std::string& path) {
  // Opened by everyone with delete sharing, so this works even while a
  // handle is still open; the file then goes with the last one.
  DeleteFileW(wide_from_utf8(path).c_str());
}

OsStatus PendingOutput::take_place(const File& written) {
  const std::wstring destination = wide_from_utf8(destination_);
  // Systems before Windows 10 (1607) lack that rename; moving by name still
  // works while the file is open, thanks to its delete sharing.
  if (!rename_open_file_over(written.handle(), destination) &&
      !MoveFileExW(wide_from_utf8(partial_path_).c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(OsError::last());
  }
  return {};
}

}  // namespace plom::platform
