// Small helpers shared by the core tests: a scratch directory that removes
// itself, whole-file reads and writes, text seen as bytes, symbolic links
// where the system lets us make them, and the system's wording of its errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/worker_pool.h"

namespace plom::test {

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              ("plom-test-" + std::to_string(seed()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), std::streamsize(contents.size()));
}

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A pool none of whose threads the system would start, as under a process
// limit: every task runs on the thread that waits for it.
inline platform::WorkerPool& pool_that_started_no_thread() {
  static platform::WorkerPool pool(8, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  return pool;
}

// Deterministic bytes that zstd cannot shrink.
inline std::string random_bytes(size_t count, uint32_t seed = 1) {
  std::mt19937 generator(seed);
  std::string out(count, '\0');
  for (auto& c : out) c = char(generator());
  return out;
}

// False where the system refuses (Windows without the privilege to make links).
inline bool make_symlink(const std::string& target, const std::string& link, bool to_directory = false) {
  std::error_code error;
  if (to_directory) {
    std::filesystem::create_directory_symlink(target, link, error);
  } else {
    std::filesystem::create_symlink(target, link, error);
  }
  return !error;
}

// False where the system refuses, as Windows does while the file is mapped.
inline bool shrink_file(const std::string& path, uint64_t size) {
  std::error_code error;
  std::filesystem::resize_file(path, size, error);
  return !error;
}

// An error's text as users see it: `posix` on POSIX systems; on Windows the
// system's own message for `windows_code`, whose wording differs between
// versions and languages.
inline std::string os_error_text([[maybe_unused]] const std::string& posix, [[maybe_unused]] int windows_code) {
#ifdef _WIN32
  return platform::OsError::from_code(windows_code).text();
#else
  return posix;
#endif
}

inline std::vector<uint8_t> to_bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace plom::test
