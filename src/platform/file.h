// Files: open, read to end, create or truncate, write, seek; a buffered
// sequential writer; file size by path; recursive directory creation.
// Paths are UTF-8 text handed to the system as given (on Windows as UTF-16,
// and made absolute behind the \\?\ prefix when too long for the classic limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/buffer.h"
#include "platform/handle.h"
#include "platform/os_error.h"

namespace plom::platform {

// An open file. Move-only; closes on destruction.
class File {
 public:
  static OsResult<File> open_read(const std::string& path);
  // Creates the file or truncates an existing one, opened for writing.
  static OsResult<File> create(const std::string& path);
  // Takes ownership of a handle opened elsewhere in the platform layer.
  static File adopt(NativeHandle handle) { return File(handle); }

  File() = default;

  NativeHandle handle() const { return handle_.get(); }

  OsResult<uint64_t> size() const;
  // How many bytes of [begin, end) the file system really holds: the holes
  // of a sparse file count nothing. May move the file position.
  OsResult<uint64_t> stored_bytes(uint64_t begin, uint64_t end) const;
  // One read call of at most `count` bytes, retried while interrupted; 0
  // means end of file.
  OsResult<size_t> read_some(uint8_t* into, size_t count);
  struct Metadata {
    uint64_t size = 0;
    bool executable = false;  // the mode grants execution to anyone; never on systems without such a bit
    uint32_t mode = 0;        // the mode bits, at most octal 7777 (see EntryStatus)
    int64_t mtime_ns = 0;     // modification time, nanoseconds since 1970
  };
  // All at once, with one system call where the system allows.
  OsResult<Metadata> metadata() const;
  // Appends everything up to end of file to `out`. `size_hint` (0 for none)
  // reserves room up front.
  OsStatus read_to_end(ByteBuffer& out, uint64_t size_hint = 0);
  // Appends what the next reads give, up to `limit` bytes or end of file.
  OsStatus read_up_to(ByteBuffer& out, size_t limit);
  // Reads up to `count` bytes at `position` without moving the file position,
  // so several threads may read one file; fewer only at end of file.
  OsResult<size_t> read_at(uint64_t position, uint8_t* into, size_t count) const;
  // Writes all bytes, retrying interrupted and partial writes. A write that
  // accepts nothing fails with "failed to write whole buffer".
  OsStatus write_all(std::span<const uint8_t> bytes);
  // The same, counting in `written` the bytes that reached the file, also
  // when it fails part way.
  OsStatus write_all(std::span<const uint8_t> bytes, size_t& written);
  OsStatus seek(uint64_t position);
  // Sets aside room for `size` bytes from the file's start, so that a disk
  // too full for them says so now rather than once part of them is written.
  // On Linux the file's size becomes `size` (fallocate's mode 0): all of
  // them are to be written then. Where the file system cannot set room
  // aside, nothing happens.
  OsStatus reserve(uint64_t size);
  // Sets the file's mode bits (at most 07777, as given: no umask); Windows
  // keeps of them only whether the owner may write (the read-only attribute).
  OsStatus set_mode(uint32_t mode);
  // Sets its modification time, nanoseconds since 1970.
  OsStatus set_modified_time(int64_t mtime_ns);
  void close() { handle_.reset(); }

 private:
  explicit File(NativeHandle handle) : handle_(handle) {}

  OwnedHandle handle_;
};

// Writes through a fixed buffer; large writes bypass it. On destruction it
// tries once more to pass on what it holds and ignores any error.
class BufferedWriter {
 public:
  BufferedWriter(File file, size_t capacity);
  // The file written to, for what needs its handle (committing it, below).
  const File& file() const { return file_; }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  ~BufferedWriter();

  OsStatus write(std::span<const uint8_t> bytes);
  OsStatus flush();
  // Flushes, then moves the file position.
  OsStatus seek(uint64_t position);
  uint64_t position() const { return position_; }
  // Lets the file go, once flushed: Windows keeps others from reading a
  // file while its writer holds it.
  void close() { file_.close(); }

 private:
  File file_;
  ByteBuffer buffer_;
  size_t capacity_;
  uint64_t position_ = 0;
};

// Which mode bits a file created now keeps as asked, so that setting them
// again can be spared: on Linux all but the process's umask (read from
// /proc/self/status, which changes nothing); on Windows only the owner's
// write bit (no read-only attribute), which every new file has; elsewhere
// none is vouched for.
class CreationMode {
 public:
  static CreationMode now();
  // Whether a file created with mode bits `mode` (at most 0777) has them.
  bool keeps(uint32_t mode) const;

 private:
  std::optional<uint32_t> taken_;  // the bits the umask takes, where known
};

// Size of the file the path names now (follows links).
OsResult<uint64_t> file_size(const std::string& path);

// Creates `path` and every missing ancestor; existing directories are fine.
OsStatus create_directories(const std::string& path);

// The bytes this process may still write to the file system that holds
// `path`, or would hold it once made (the nearest directory above it that
// exists is asked). Nothing where the system cannot tell: a file system
// that reports no size at all (proc, some FUSE ones), or a path that cannot
// be looked at.
std::optional<uint64_t> free_space(const std::string& path);

}  // namespace plom::platform
