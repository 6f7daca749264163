#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_system_space.h"
#include "platform/make_directory.h"
#include "platform/posix/stat_fields.h"
#include "platform/posix/file_time.h"
#include "platform/posix/system_path.h"
#include "platform/units.h"

namespace plom::platform {
namespace {

// Kept well below what one read or write call may be asked for.
constexpr size_t MAX_TRANSFER = 1 * GiB;

}  // namespace

OsResult<File> File::open_read(const std::string& path) {
  auto fd = open_path(path, O_RDONLY);
  PLOM_FORWARD_IF_ERROR(fd);
  return File(*fd);
}

OsResult<File> File::create(const std::string& path) {
  auto fd = open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  PLOM_FORWARD_IF_ERROR(fd);
  return File(*fd);
}

void OwnedHandle::close_handle(NativeHandle handle) {
  // Not retried on EINTR: the descriptor is released either way on Linux,
  // and a retry could close one another thread has just opened.
  ::close(handle);
}

OsResult<uint64_t> File::size() const {
  struct stat info;
  if (::fstat(handle(), &info) != 0) return fail(OsError::last());
  return uint64_t(info.st_size);
}

OsResult<uint64_t> File::stored_bytes(uint64_t begin, uint64_t end) const {
  // A file written front to back is one run of data; past this many runs
  // whatever is left counts nothing, so a file of countless tiny runs cannot
  // keep the caller asking.
  constexpr unsigned MAX_DATA_RUNS = 1024;
  uint64_t stored = 0;
  for (unsigned runs = 0; begin < end && runs < MAX_DATA_RUNS; ++runs) {
    const off_t data = ::lseek(handle(), off_t(begin), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      return fail(OsError::last());
    }
    if (uint64_t(data) >= end) break;
    const off_t hole = ::lseek(handle(), data, SEEK_HOLE);
    if (hole < 0) return fail(OsError::last());
    const uint64_t run_end = std::min(uint64_t(hole), end);
    stored += run_end - uint64_t(data);
    begin = run_end;
  }
  return stored;
}

OsResult<File::Metadata> File::metadata() const {
  struct stat info;
  if (::fstat(handle(), &info) != 0) return fail(OsError::last());
  return Metadata{uint64_t(info.st_size), (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0,
                  uint32_t(info.st_mode & 07777), mtime_ns_of(info)};
}

OsResult<size_t> File::read_at(uint64_t position, uint8_t* into, size_t count) const {
  size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(handle(), into + done, std::min(count - done, MAX_TRANSFER), off_t(position + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    if (got == 0) break;
    done += size_t(got);
  }
  return done;
}

OsResult<size_t> File::read_some(uint8_t* into, size_t count) {
  for (;;) {
    ssize_t got = ::read(handle(), into, std::min(count, MAX_TRANSFER));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return fail(OsError::last());
  }
}

OsStatus File::write_all(std::span<const uint8_t> bytes, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t put = ::write(handle(), bytes.data() + written, std::min(bytes.size() - written, MAX_TRANSFER));
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(OsError::last());
    }
    if (put == 0) return fail(OsError::with_message("failed to write whole buffer"));
    written += size_t(put);
  }
  return {};
}

OsStatus File::seek(uint64_t position) {
  if (::lseek(handle(), off_t(position), SEEK_SET) < 0) return fail(OsError::last());
  return {};
}

OsStatus File::reserve(uint64_t size) {
#ifdef __linux__
  // fallocate itself, not posix_fallocate: where the file system cannot set
  // room aside, that one writes zeros over the whole size instead.
  if (size == 0) return {};
  for (;;) {
    if (::fallocate(handle(), 0, 0, off_t(size)) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
    return fail(OsError::last());
  }
#else
  // No call that only sets room aside on these systems.
  (void)size;
  return {};
#endif
}

OsStatus File::set_mode(uint32_t mode) {
  if (::fchmod(handle(), mode_t(mode)) != 0) return fail(OsError::last());
  return {};
}

OsStatus File::set_modified_time(int64_t mtime_ns) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, timespec_from_ns(mtime_ns)};
  if (::futimens(handle(), times) != 0) return fail(OsError::last());
  return {};
}

CreationMode CreationMode::now() {
  CreationMode mode;
#ifdef __linux__
  // "Umask:\t0022", since Linux 4.7.
  auto status = File::open_read("/proc/self/status");
  ByteBuffer text;
  if (!status || !status->read_up_to(text, 64 * KiB)) return mode;
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  const size_t at = all.find("\nUmask:\t");
  if (at == std::string_view::npos) return mode;
  uint32_t taken = 0;
  size_t digits = 0;
  for (size_t k = at + 8; k < all.size() && all[k] >= '0' && all[k] <= '7'; ++k, ++digits) taken = taken * 8 + uint32_t(all[k] - '0');
  if (digits > 0 && taken <= 0777) mode.taken_ = taken;
#endif
  return mode;
}

bool CreationMode::keeps(uint32_t mode) const { return taken_ && mode <= 0777 && (mode & *taken_) == 0; }

OsResult<uint64_t> file_size(const std::string& path) {
  PLOM_FORWARD_IF_ERROR(check_system_path(path));
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return fail(OsError::last());
  return uint64_t(info.st_size);
}

OsStatus make_directory(const std::string& path) {
  PLOM_FORWARD_IF_ERROR(check_system_path(path));
  if (::mkdir(path.c_str(), 0777) != 0) return fail(OsError::last());
  return {};
}

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

OsResult<FileSystemSpace> file_system_space(const std::string& path) {
  PLOM_FORWARD_IF_ERROR(check_system_path(path));
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return fail(OsError::last());
  const uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  // A FUSE file system may report anything.
  auto bytes = [unit](uint64_t units) {
    uint64_t product;
    return __builtin_mul_overflow(units, unit, &product) ? UINT64_MAX : product;
  };
  return FileSystemSpace{bytes(info.f_blocks), bytes(info.f_bavail)};
}

bool is_missing_path(const OsError& error) { return error.code == ENOENT; }

bool is_missing_parent(const OsError& error) { return error.code == ENOENT; }
bool is_taken_name(const OsError& error) { return error.code == EEXIST; }
// What mkdir says of a missing parent is all there is to say.
bool tells_less_than_child(const OsError&) { return false; }

}  // namespace plom::platform
