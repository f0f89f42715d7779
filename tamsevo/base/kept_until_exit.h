// Objects that live until the process ends and are never destroyed.
#pragma once

#include <new>
#include <utility>

namespace tamsevo {

// Holds one T, built in place, whose destructor never runs; the system takes its memory back
// with the process. Meant for a function-local static, which C++ builds once, on first use and
// safely under threads:
//
//   RunLog& runLog() {
//     static KeptUntilExit<RunLog> log(...);
//     return *log;
//   }
//
// Why not a plain static: when main returns or exit() is called, the runtime destroys statics
// while threads that nobody joins (lookups still in flight, the interrupt watcher) go on running
// and may still lock that mutex, write to that log or open a session with those credentials.
// An object kept here stays whole until the last thread stops with the process. A C handle held
// in one (a credentials or priorities handle) is likewise never freed; a std::thread held in one
// is never joined, and is not destroyed while it may still run.
template <typename T>
class KeptUntilExit {
 public:
  template <typename... Args>
  explicit KeptUntilExit(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  KeptUntilExit(const KeptUntilExit&) = delete;
  KeptUntilExit& operator=(const KeptUntilExit&) = delete;
  // Deliberately leaves T alone.
  ~KeptUntilExit() = default;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tamsevo
