// Owns one kernel handle and closes it when it goes out of scope. Both
// failure values of the Win32 API count as "no handle": CreateEventA and
// friends return null, CreateFileA returns INVALID_HANDLE_VALUE.
#pragma once

#include <windows.h>

class ScopedHandle {
 public:
  ScopedHandle() : handle_(nullptr) {}
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  // Closes what is held and takes `handle` instead.
  void Reset(HANDLE handle) {
    Close();
    handle_ = handle;
  }
  // Gives the handle up without closing it.
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Close() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};
