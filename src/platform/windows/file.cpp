#include "platform/file.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <utility>

#include "platform/file_system_space.h"
#include "platform/make_directory.h"
#include "platform/units.h"
#include "platform/windows/file_status.h"
#include "platform/windows/file_time.h"
#include "platform/windows/wide.h"

namespace plom::platform {
namespace {

// Kept well below what one ReadFile or WriteFile call may be asked for.
constexpr size_t MAX_TRANSFER = 1 * GiB;
// Others may read, write, rename and delete a file while plom has it open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

OsResult<HANDLE> open_handle(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  auto wide = system_path(path);
  PLOM_FORWARD_IF_ERROR(wide);
  HANDLE handle = CreateFileW(wide->c_str(), access, SHARE_ALL, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(OsError::last());
  return handle;
}

}  // namespace

OsResult<File> File::open_read(const std::string& path) {
  auto handle = open_handle(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  PLOM_FORWARD_IF_ERROR(handle);
  return File(*handle);
}

OsResult<File> File::create(const std::string& path) {
  // Not CREATE_ALWAYS: that refuses to replace a hidden or system file. An
  // existing file is cut to nothing instead, whatever its attributes.
  auto handle = open_handle(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  PLOM_FORWARD_IF_ERROR(handle);
  File file(*handle);
  if (!SetEndOfFile(*handle)) return fail(OsError::last());
  return file;
}

void OwnedHandle::close_handle(NativeHandle handle) { CloseHandle(handle); }

OsResult<uint64_t> File::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle(), &size)) return fail(OsError::last());
  return uint64_t(size.QuadPart);
}

OsResult<uint64_t> File::stored_bytes(uint64_t begin, uint64_t end) const {
  // The allocated ranges of a sparse file; any other file is one range.
  // Past MAX_RANGES whatever is left counts nothing.
  constexpr unsigned MAX_RANGES = 1024;
  uint64_t stored = 0;
  unsigned ranges = 0;
  while (begin < end && ranges < MAX_RANGES) {
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = LONGLONG(begin);
    query.Length.QuadPart = LONGLONG(end - begin);
    FILE_ALLOCATED_RANGE_BUFFER found[64];
    DWORD returned = 0;
    const BOOL complete = DeviceIoControl(handle(), FSCTL_QUERY_ALLOCATED_RANGES, &query,
                                          sizeof query, found, sizeof found, &returned, nullptr);
    if (!complete && GetLastError() != ERROR_MORE_DATA) return fail(OsError::last());
    const DWORD count = returned / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    for (DWORD i = 0; i < count && ranges < MAX_RANGES; ++i, ++ranges) {
      const uint64_t from = std::max(begin, uint64_t(found[i].FileOffset.QuadPart));
      const uint64_t to = std::min(end, uint64_t(found[i].FileOffset.QuadPart + found[i].Length.QuadPart));
      if (to > from) stored += to - from;
      begin = std::max(begin, to);
    }
    if (complete || count == 0) break;
  }
  return stored;
}

OsResult<File::Metadata> File::metadata() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle(), &info)) return fail(OsError::last());
  const EntryStatus status = entry_status_of(info);
  // No executable bit on Windows.
  return Metadata{uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow, false, status.mode, status.mtime_ns};
}

OsResult<size_t> File::read_at(uint64_t position, uint8_t* into, size_t count) const {
  // Each call names its own offset, so threads may share the handle; unlike
  // pread this moves the file position, which no caller mixes with read_some.
  size_t done = 0;
  while (done < count) {
    OVERLAPPED at{};
    const uint64_t offset = position + done;
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handle(), into + done, DWORD(std::min(count - done, MAX_TRANSFER)), &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(OsError::last());
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

OsResult<size_t> File::read_some(uint8_t* into, size_t count) {
  DWORD got = 0;
  if (!ReadFile(handle(), into, DWORD(std::min(count, MAX_TRANSFER)), &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) return size_t(0);  // the writing end closed
    return fail(OsError::last());
  }
  return size_t(got);
}

OsStatus File::write_all(std::span<const uint8_t> bytes, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    DWORD put = 0;
    if (!WriteFile(handle(), bytes.data() + written, DWORD(std::min(bytes.size() - written, MAX_TRANSFER)), &put,
                   nullptr)) {
      return fail(OsError::last());
    }
    if (put == 0) return fail(OsError::with_message("failed to write whole buffer"));
    written += put;
  }
  return {};
}

OsStatus File::seek(uint64_t position) {
  LARGE_INTEGER distance;
  distance.QuadPart = LONGLONG(position);
  if (!SetFilePointerEx(handle(), distance, nullptr, FILE_BEGIN)) return fail(OsError::last());
  return {};
}

OsStatus File::reserve(uint64_t size) {
  // The allocation only: the end of file stays, and whatever is not written
  // goes again when the handle closes.
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = LONGLONG(size);
  if (SetFileInformationByHandle(handle(), FileAllocationInfo, &allocation, sizeof allocation)) return {};
  const DWORD error = GetLastError();
  // File systems (and redirectors, and wine) that cannot set room aside.
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
      error == ERROR_CALL_NOT_IMPLEMENTED) {
    return {};
  }
  return fail(OsError::from_code(int(error)));
}

// Of the mode, the owner's write bit, as the read-only attribute; the
// times are left as they are (zero).
OsStatus File::set_mode(uint32_t mode) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handle(), FileBasicInfo, &info, sizeof info)) return fail(OsError::last());
  info.CreationTime.QuadPart = 0;
  info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = 0;
  info.ChangeTime.QuadPart = 0;
  if ((mode & 0200) != 0) {
    info.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  } else {
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  // No attribute at all reads as "leave them": the plain one says none.
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle(), FileBasicInfo, &info, sizeof info)) return fail(OsError::last());
  return {};
}

OsStatus File::set_modified_time(int64_t mtime_ns) {
  const FILETIME time = filetime_from_ns(mtime_ns);
  if (!SetFileTime(handle(), nullptr, nullptr, &time)) return fail(OsError::last());
  return {};
}

CreationMode CreationMode::now() { return CreationMode(); }

bool CreationMode::keeps(uint32_t mode) const { return (mode & 0200) != 0; }

OsResult<uint64_t> file_size(const std::string& path) {
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links are followed; the
  // backup flag lets directories open too.
  auto handle = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  PLOM_FORWARD_IF_ERROR(handle);
  const OwnedHandle opened(*handle);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(opened.get(), &size)) return fail(OsError::last());
  return uint64_t(size.QuadPart);
}

OsStatus make_directory(const std::string& path) {
  auto wide = system_path(path);
  PLOM_FORWARD_IF_ERROR(wide);
  if (!CreateDirectoryW(wide->c_str(), nullptr)) return fail(OsError::last());
  return {};
}

bool is_directory(const std::string& path) {
  auto wide = system_path(path);
  if (!wide) return false;
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

OsResult<FileSystemSpace> file_system_space(const std::string& path) {
  auto wide = system_path(path);
  PLOM_FORWARD_IF_ERROR(wide);
  ULARGE_INTEGER available, total;
  if (!GetDiskFreeSpaceExW(wide->c_str(), &available, &total, nullptr)) return fail(OsError::last());
  return FileSystemSpace{uint64_t(total.QuadPart), uint64_t(available.QuadPart)};
}

bool is_missing_path(const OsError& error) {
  return error.code == ERROR_PATH_NOT_FOUND || error.code == ERROR_FILE_NOT_FOUND;
}

bool is_missing_parent(const OsError& error) { return error.code == ERROR_PATH_NOT_FOUND; }
bool is_taken_name(const OsError& error) { return error.code == ERROR_ALREADY_EXISTS; }
// A file where a parent should be: the system's word for the whole path is
// the clearer one.
bool tells_less_than_child(const OsError& error) { return is_taken_name(error); }

}  // namespace plom::platform
