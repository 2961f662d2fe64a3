// A record that one thread writes and others read: it is read and written
// whole under its own mutex, so no reader ever sees half of an update.
#pragma once

#include <mutex>
#include <utility>

namespace zlv {

template <class T>
class SharedRecord {
 public:
  SharedRecord() = default;
  explicit SharedRecord(T initial) : value_(std::move(initial)) {}
  SharedRecord(const SharedRecord&) = delete;
  SharedRecord& operator=(const SharedRecord&) = delete;

  // A copy of the whole record.
  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Returns the record and leaves `T{}` in its place, in one step.
  T Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zlv
