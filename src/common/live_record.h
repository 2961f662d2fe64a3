// A process-wide record that one thread replaces while others read it.
// Readers take a copy or look at it under the record's own lock; a writer
// builds the new value aside and swaps it in whole, so nobody ever sees a
// half-written record.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zlv {

template <class T>
class LiveRecord {
 public:
  LiveRecord() : value_(std::make_unique<T>()) {}
  explicit LiveRecord(T initial) : value_(std::make_unique<T>(std::move(initial))) {}
  LiveRecord(const LiveRecord&) = delete;
  LiveRecord& operator=(const LiveRecord&) = delete;

  // A copy of the record as it stands, on the heap: some records are large
  // (a policy of 60 applications is a third of a megabyte).
  std::unique_ptr<T> Copy() const {
    std::lock_guard lock(mutex_);
    return std::make_unique<T>(*value_);
  }

  // Runs `f` on the record under its lock; keep `f` short.
  template <class F>
  auto Read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(*value_));
  }

  // Changes the record in place under its lock: a read-modify-write (adding
  // to a counter) that no other writer can interleave with. Keep `f` short.
  template <class F>
  auto Update(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(*value_);
  }

  // Swaps in a new value whole.
  void Replace(std::unique_ptr<T> fresh) {
    std::lock_guard lock(mutex_);
    value_.swap(fresh);
  }
  void Replace(const T& value) { Replace(std::make_unique<T>(value)); }

  // Back to the cleared record (empty texts, zero numbers).
  void Clear() { Replace(std::make_unique<T>()); }

  // Small records: a copy by value, a whole new value, and take-and-clear in
  // one step.
  T Get() const {
    std::lock_guard lock(mutex_);
    return *value_;
  }
  void Set(T value) {
    std::lock_guard lock(mutex_);
    *value_ = std::move(value);
  }
  T Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(*value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<T> value_;
};

}  // namespace zlv
