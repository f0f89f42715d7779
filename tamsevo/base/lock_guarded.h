// A value that can only be reached while its lock is held.
#pragma once

#include <mutex>
#include <utility>

namespace tamsevo {

// Holds a T behind a mutex; `lock()` gives a handle through which the value is used.
template <typename T>
class LockGuarded {
 public:
  // Access to the value for as long as the handle lives.
  class Handle {
   public:
    Handle(T& value, std::mutex& mutex) : lock_(mutex), value_(value) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  LockGuarded() = default;
  explicit LockGuarded(T value) : value_(std::move(value)) {}

  Handle lock() { return Handle(value_, mutex_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace tamsevo
