/*
 * Maps sleeping and waking on an atomic word to the futex system call or to the Windows
 * address-wait functions. Results of these calls are dropped, so a waiter learns nothing from a
 * return and has to read the word again. A waker changes the word before it wakes, or the sleeper
 * may go back to sleep.
 */
#include "tamsevo/platform/wait.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tamsevo {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the system sleeps on the atomic's own word");

#ifdef _WIN32

namespace {

volatile void* address(std::atomic<uint32_t>& word) {
  return reinterpret_cast<volatile void*>(&word);
}

}  // namespace

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  WaitOnAddress(address(word), &expected, sizeof expected, INFINITE);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
  WakeByAddressSingle(const_cast<void*>(address(word)));
}

void futexWaitBits(std::atomic<uint32_t>& word, uint32_t expected, uint32_t) {
  WaitOnAddress(address(word), &expected, sizeof expected, INFINITE);
}

// Wakes all because the bits are not known here: a single wake could pick a sleeper waiting for
// other bits.
void futexWakeBits(std::atomic<uint32_t>& word, uint32_t) {
  WakeByAddressAll(const_cast<void*>(address(word)));
}

#else

// The kernel compares the word with expected before sleeping, so a change made just before the
// call is not missed.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

// The bits must not be 0, which the kernel rejects without sleeping.
void futexWaitBits(std::atomic<uint32_t>& word, uint32_t expected, uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
          nullptr, nullptr, bits);
}

void futexWakeBits(std::atomic<uint32_t>& word, uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, INT32_MAX,
          nullptr, nullptr, bits);
}

#endif

}  // namespace tamsevo
