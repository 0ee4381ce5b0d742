// Counting the system calls an operation makes: every import a module takes
// from one DLL is routed, for the life of the object, through a small thunk
// that counts the call and jumps on to the real function, whatever its
// calling convention.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class ImportCounter {
 public:
  ImportCounter(HMODULE module, const char* dll);
  ~ImportCounter();  // restores every slot
  ImportCounter(const ImportCounter&) = delete;
  ImportCounter& operator=(const ImportCounter&) = delete;

  void Reset();
  // Calls per imported function since the last Reset (only those called).
  std::map<std::string, long> Counts() const;

 private:
  struct Slot {
    std::string name;
    void** slot;
    void* original;
  };
  std::vector<Slot> slots_;
  unsigned char* code_ = nullptr;  // one thunk per slot, then the originals and counters
  volatile LONG* counts_ = nullptr;  // in code_
};

// "name xN, name xM, ..." in descending order, and the total.
std::string Describe(const std::map<std::string, long>& counts, long* total);

}  // namespace bench
