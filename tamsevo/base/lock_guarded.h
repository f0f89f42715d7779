// A value that can only be reached while its lock is held.
#pragma once

#include <chrono>
#include <condition_variable>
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
    // Lets the lock go while it waits on `changed` until `ready(value)` holds.
    template <typename Ready>
    void wait(std::condition_variable& changed, Ready ready) {
      changed.wait(lock_, [&] { return ready(value_); });
    }
    // The same, until `until` at the latest; tells whether `ready(value)` holds.
    template <typename Clock, typename Duration, typename Ready>
    bool waitUntil(std::condition_variable& changed,
                   const std::chrono::time_point<Clock, Duration>& until, Ready ready) {
      return changed.wait_until(lock_, until, [&] { return ready(value_); });
    }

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
