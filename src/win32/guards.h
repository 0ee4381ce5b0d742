// The guards of the library and its tools, one per kind of resource: a
// kernel handle, a block of the C run-time heap, an open C run-time file, a
// held critical section, a file search, a block the system allocated with
// LocalAlloc; and Scoped, the guard of any other
// kind a small traits struct describes (the tools' sockets, WinHTTP handles
// and certificates: win32/net_guards.h). Each releases what it holds when it
// goes out of scope, on every path.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>

// One kernel handle, closed at the end. Both failure values of the Win32 API
// count as "no handle": CreateEventA and friends return null, CreateFileA
// returns INVALID_HANDLE_VALUE.
class ScopedHandle {
 public:
  ScopedHandle() : handle_(nullptr) {}
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Reset(nullptr); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  // Closes what is held and takes `handle` instead.
  void Reset(HANDLE handle) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  // Hands the handle over to a new owner, unclosed.
  HANDLE Take() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_;
};

// One heap block (malloc), freed at the end unless taken.
template <typename T>
class HeapBlock {
 public:
  explicit HeapBlock(T* block) : block_(block) {}
  ~HeapBlock() { free(block_); }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

  T* get() const { return block_; }
  // Hands the block over to a new owner.
  T* Take() {
    T* const block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  T* block_;
};

// One open file of the C run-time, closed at the end.
class ScopedFile {
 public:
  explicit ScopedFile(FILE* file) : file_(file) {}
  ~ScopedFile() {
    if (file_ != nullptr) fclose(file_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

// A critical section, entered for the guard's lifetime.
class CriticalSectionHold {
 public:
  explicit CriticalSectionHold(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~CriticalSectionHold() { LeaveCriticalSection(lock_); }
  CriticalSectionHold(const CriticalSectionHold&) = delete;
  CriticalSectionHold& operator=(const CriticalSectionHold&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

// One resource of the kind `Traits` describes, released at the end unless
// taken. Traits gives the type (Value), the value that means "none"
// (None()) and how one goes (Release(value)).
template <typename Traits>
class Scoped {
 public:
  using Value = typename Traits::Value;
  Scoped() : value_(Traits::None()) {}
  explicit Scoped(Value value) : value_(value) {}
  ~Scoped() { Reset(); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  Scoped(Scoped&& other) noexcept : value_(other.Take()) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) Reset(other.Take());
    return *this;
  }

  Value get() const { return value_; }
  bool valid() const { return value_ != Traits::None(); }
  // Releases what is held and takes `value` instead.
  void Reset(Value value = Traits::None()) {
    if (valid()) Traits::Release(value_);
    value_ = value;
  }
  // Hands the resource over to a new owner, unreleased.
  Value Take() {
    const Value value = value_;
    value_ = Traits::None();
    return value;
  }
  // Where a call that hands a resource back through a pointer puts it
  // (what was held goes first).
  Value* Receive() {
    Reset();
    return &value_;
  }

 private:
  Value value_;
};

// A search of FindFirstFileA, closed at the end.
struct FindTraits {
  using Value = HANDLE;
  static Value None() { return INVALID_HANDLE_VALUE; }
  static void Release(Value search) { FindClose(search); }
};
using ScopedFind = Scoped<FindTraits>;

// A block the system allocated with LocalAlloc (what CryptDecodeObjectEx and
// ConvertSidToStringSidA hand back), freed at the end.
template <typename T>
struct LocalBlockTraits {
  using Value = T*;
  static Value None() { return nullptr; }
  static void Release(Value block) { LocalFree(block); }
};
template <typename T>
using ScopedLocalBlock = Scoped<LocalBlockTraits<T>>;
