// Sleeping on a 32-bit atomic word until another thread changes it: one system call each way,
// without the spinning and yielding of std::atomic::wait.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tamsevo {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex needs the atomic to be the word itself");

// Sleeps while the word holds `expected`; may also return early, so callers check again.
inline void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

// Wakes one thread that sleeps on the word.
inline void futexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

// As futexWait, for a sleeper that only wakes for a futexWakeBits call sharing a bit of `bits`
// (or a change of the word), so that threads sleeping on one word can be woken singly or together.
inline void futexWaitBits(std::atomic<uint32_t>& word, uint32_t expected, uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
          nullptr, nullptr, bits);
}

// Wakes every thread that sleeps on the word by futexWaitBits with a bit of `bits`, in one call.
inline void futexWakeBits(std::atomic<uint32_t>& word, uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, INT32_MAX,
          nullptr, nullptr, bits);
}

}  // namespace tamsevo
