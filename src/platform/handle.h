// An owned system handle: a descriptor on POSIX, a HANDLE on Windows.
// Move-only; closed on destruction. Files, directories held open and the
// like all keep theirs in one of these.
#pragma once

#include <utility>

namespace plom::platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

class OwnedHandle {
 public:
#ifdef _WIN32
  // Windows calls fail with either of two values; both hold nothing.
  static constexpr NativeHandle NONE = nullptr;
  static bool holds(NativeHandle handle) { return handle != NONE && handle != reinterpret_cast<NativeHandle>(-1); }
#else
  static constexpr NativeHandle NONE = -1;
  static bool holds(NativeHandle handle) { return handle >= 0; }
#endif

  explicit OwnedHandle(NativeHandle handle = NONE) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  explicit operator bool() const { return holds(handle_); }
  NativeHandle get() const { return handle_; }
  NativeHandle release() { return std::exchange(handle_, NONE); }
  // Closes what it holds, then holds `handle`.
  void reset(NativeHandle handle = NONE) {
    if (holds(handle_)) close_handle(handle_);
    handle_ = handle;
  }

 private:
  static void close_handle(NativeHandle handle);  // the system's part

  NativeHandle handle_;
};

}  // namespace plom::platform
