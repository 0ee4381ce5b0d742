// The service's memory budget: every buffer a client can make the service
// hold (request bodies, replies, images, download records) is counted here,
// and a request that would go past the limit is answered "busy" instead of
// being held. Pure header.
#pragma once

#include <atomic>
#include <cstddef>

namespace zxservice {

class MemoryBudget {
 public:
  void SetLimit(size_t bytes) { limit_ = bytes; }
  size_t limit() const { return limit_; }
  size_t held() const { return held_; }
  // Takes `bytes` when they fit under the limit; false (nothing taken) when not.
  bool Take(size_t bytes) {
    size_t now = held_.load();
    do {
      if (bytes > limit_ || now > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    return true;
  }
  // Counts bytes that are held already, whatever the limit.
  void Add(size_t bytes) { held_ += bytes; }
  void Give(size_t bytes) { held_ -= bytes; }

 private:
  std::atomic<size_t> held_{0};
  std::atomic<size_t> limit_{256u << 20};
};

// Bytes of one holder, given back when it goes.
class BudgetHold {
 public:
  explicit BudgetHold(MemoryBudget& budget) : budget_(&budget) {}
  ~BudgetHold() { Release(); }
  BudgetHold(BudgetHold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.bytes_ = 0;
  }
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  size_t bytes() const { return bytes_; }
  // Holds `total` bytes in all; false (holding what it held) when the growth does not fit.
  bool GrowTo(size_t total) {
    if (total <= bytes_) return true;
    if (!budget_->Take(total - bytes_)) return false;
    bytes_ = total;
    return true;
  }
  // Holds `total` bytes, whatever the limit.
  void ForceTo(size_t total) {
    if (total > bytes_) budget_->Add(total - bytes_);
    else budget_->Give(bytes_ - total);
    bytes_ = total;
  }
  void Release() {
    if (bytes_ != 0) budget_->Give(bytes_);
    bytes_ = 0;
  }

 private:
  MemoryBudget* budget_;
  size_t bytes_ = 0;
};

}  // namespace zxservice
