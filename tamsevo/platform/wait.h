// Sleeping on a 32-bit atomic word until another thread changes it: one system call each way
// (a futex on Linux, WaitOnAddress on Windows), without the spinning and yielding of
// std::atomic::wait.
#pragma once

#include <atomic>
#include <cstdint>

namespace tamsevo {

// Sleeps while the word holds `expected`; may also return early, so callers check again.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected);

// Wakes one thread that sleeps on the word.
void futexWakeOne(std::atomic<uint32_t>& word);

// As futexWait, for a sleeper that only wakes for a futexWakeBits call sharing a bit of `bits`
// (or a change of the word), so that threads sleeping on one word can be woken singly or together.
// Windows has no bit sets: there every sleeper of the word wakes, and checks again.
void futexWaitBits(std::atomic<uint32_t>& word, uint32_t expected, uint32_t bits);

// Wakes every thread that sleeps on the word by futexWaitBits with a bit of `bits`, in one call.
void futexWakeBits(std::atomic<uint32_t>& word, uint32_t bits);

}  // namespace tamsevo
