// Arithmetic that stops at the limits instead of wrapping: option values may be any 64-bit
// number, and a time limit too far away for the clock to hold is one that never expires.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

namespace tamsevo {

// A point in time on the monotonic clock.
using SteadyTime = std::chrono::steady_clock::time_point;

// a * b, or the int64_t limit on the product's side when it does not fit.
constexpr int64_t saturatingMultiply(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// from + amount on the monotonic clock, or the clock's last (first) time point when the sum lies
// beyond what it can hold.
template <typename Rep, typename Period>
SteadyTime saturatingAdd(SteadyTime from, std::chrono::duration<Rep, Period> amount) {
  using Ticks = SteadyTime::duration;
  using PerUnit = std::ratio_divide<Period, typename Ticks::period>;
  static_assert(PerUnit::den == 1, "amount must be a whole number of clock ticks");
  const int64_t count = static_cast<int64_t>(amount.count());
  int64_t ticks = 0;
  int64_t sum = 0;
  if (__builtin_mul_overflow(count, PerUnit::num, &ticks) ||
      __builtin_add_overflow(from.time_since_epoch().count(), ticks, &sum)) {
    return count > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(Ticks(sum));
}

// The time `amount` from now, saturated as saturatingAdd does.
template <typename Rep, typename Period>
SteadyTime deadlineAfter(std::chrono::duration<Rep, Period> amount) {
  return saturatingAdd(std::chrono::steady_clock::now(), amount);
}

}  // namespace tamsevo
