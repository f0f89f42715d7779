/*
 * Checks that multiplication and clock addition stop at the ends of their ranges instead of
 * overflowing, so a huge pause or timeout stays huge rather than turning negative.
 */
#include "tamsevo/base/saturating.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace tamsevo {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturatingTest, MultiplyStopsAtTheLimits) {
  struct Case {
    const char* name;
    int64_t a, b, product;
  };
  // kMax is one more than a multiple of 3, so 3 * (kMax / 3 + 1) is kMax + 2, just past the range.
  // When the signs differ the limit is kMin.
  const Case cases[] = {
      {"fits", 10, 1234, 12340},
      {"a batch pause of the largest -p", 10, kMax, kMax},
      {"a retry pause just past the range", 3, kMax / 3 + 1, kMax},
      {"negative past the range", 10, kMin, kMin},
      {"signs differ", -3, kMax, kMin},
      {"two negatives", -2, kMin, kMax},
      {"zero", 0, kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturatingMultiply(c.a, c.b), c.product);
  }
}

TEST(SaturatingTest, DeadlinesBeyondTheClockNeverExpire) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const SteadyTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturatingAdd(now, seconds(5)), now + seconds(5));
  EXPECT_EQ(saturatingAdd(now, milliseconds(-5)), now - milliseconds(5));
  // -t 9223372037 is the first whole number of seconds whose nanoseconds pass the clock's range.
  EXPECT_EQ(saturatingAdd(now, seconds(9223372037)), SteadyTime::max());
  // This many seconds cannot even be expressed in the clock's finer unit, so the limit has to be
  // applied before the conversion.
  EXPECT_EQ(saturatingAdd(now, seconds(kMax)), SteadyTime::max());
  EXPECT_EQ(saturatingAdd(now, milliseconds(kMax)), SteadyTime::max());
  // Within the range in units, past it once added to now.
  EXPECT_EQ(saturatingAdd(now, SteadyTime::duration(kMax)), SteadyTime::max());
  EXPECT_EQ(saturatingAdd(now, seconds(kMin)), SteadyTime::min());
  // A billion seconds still fits, so its deadline stays below the saturated one.
  EXPECT_GT(deadlineAfter(seconds(9223372037)), deadlineAfter(seconds(1'000'000'000)));
}

}  // namespace
}  // namespace tamsevo
