// The time-out rules: for each transport's step, what -t > 0, 0 and < 0 make of it.
#include "tamsevo/query/transport/net/time_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>

namespace tamsevo {
namespace {

using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// What a rule gave, reduced to what the table compares.
struct Limit {
  // SystemLimit and ExpiredAlready carry no time: at keeps its default for them, and the table
  // does not compare it.
  enum class Kind { None, Deadline, SystemLimit, ExpiredAlready } kind = Kind::None;
  SteadyTime at{};
};

// The overloads let each row wrap its rule in of() whatever type the rule returns. An empty
// optional becomes Kind::None; a plain SteadyTime picks the next overload as the exact match,
// although it would convert to an optional as well.
Limit of(std::optional<SteadyTime> deadline) {
  if (!deadline) return {};
  return {Limit::Kind::Deadline, *deadline};
}

Limit of(SteadyTime deadline) {
  return {Limit::Kind::Deadline, deadline};
}

Limit of(const DialLimit& dial) {
  switch (dial.kind) {
    case DialLimit::Kind::Deadline:
      return {Limit::Kind::Deadline, dial.deadline};
    case DialLimit::Kind::SystemLimit:
      return {Limit::Kind::SystemLimit, {}};
    case DialLimit::Kind::ExpiredAlready:
      return {Limit::Kind::ExpiredAlready, {}};
  }
  // Reached only for a kind without a case above. It comes out as None, which no dial row expects,
  // so such a row fails.
  return {};
}

TEST(TimeLimitsTest, EachStepOfEachTransport) {
  // Far more seconds than the clock can count from now. A rule has to notice this before it adds,
  // or the sum would overflow: the dial rows expect SteadyTime::max(), the HTTPS request row no
  // deadline.
  constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
  // Taken once, 42 seconds ahead, so that a deadline handed through can be told from a fresh one:
  // with t = 5, a rule that computed its own would land about 37 seconds earlier.
  const SteadyTime fixed = deadlineAfter(seconds(42));
  using Kind = Limit::Kind;
  struct Case {
    const char* name;
    std::function<Limit()> rule;
    Kind kind;
    // Rows of Kind::Deadline set one of these two; the other rows leave both empty.
    std::optional<seconds> fromNow;   // a deadline this far from the call
    std::optional<SteadyTime> exact;  // or exactly this one
  };
  // The same t means different things by step. Zero gives a lookup no deadline, a dial the
  // system's limit, a plain exchange 2 seconds and a QUIC exchange 10. A negative t counts as
  // expired for dials alone; the other steps treat it like zero.
  const Case cases[] = {
      {"lookup, t > 0", [] { return of(lookupDeadline(5)); }, Kind::Deadline, seconds(5), {}},
      {"lookup, t = 0", [] { return of(lookupDeadline(0)); }, Kind::None, {}, {}},
      {"lookup, t < 0", [] { return of(lookupDeadline(-1)); }, Kind::None, {}, {}},
      {"dial, t > 0", [] { return of(dialLimit(5)); }, Kind::Deadline, seconds(5), {}},
      {"dial, t = 0", [] { return of(dialLimit(0)); }, Kind::SystemLimit, {}, {}},
      {"dial, t < 0", [] { return of(dialLimit(-1)); }, Kind::ExpiredAlready, {}, {}},
      {"dial, t too far for the clock",
       [&] { return of(dialLimit(kForever)); },
       Kind::Deadline,
       {},
       SteadyTime::max()},
      {"plain exchange, t > 0",
       [] { return of(plainExchangeDeadline(5)); },
       Kind::Deadline,
       seconds(5),
       {}},
      {"plain exchange, t = 0",
       [] { return of(plainExchangeDeadline(0)); },
       Kind::Deadline,
       seconds(2),
       {}},
      {"plain exchange, t < 0",
       [] { return of(plainExchangeDeadline(-1)); },
       Kind::Deadline,
       seconds(2),
       {}},
      {"dial within an exchange, t > 0",
       [&] { return of(dialLimitWithin(5, fixed)); },
       Kind::Deadline,
       {},
       fixed},
      {"dial within an exchange, t = 0",
       [&] { return of(dialLimitWithin(0, fixed)); },
       Kind::Deadline,
       {},
       fixed},
      {"dial within an exchange, t < 0",
       [&] { return of(dialLimitWithin(-1, fixed)); },
       Kind::ExpiredAlready,
       {},
       {}},
      {"TLS handshake after a dial with a deadline",
       [&] {
         // The dial's 42 seconds are kept although a handshake after a dial without a deadline
         // gets 10: the deadline is inherited, not cut to the shorter of the two.
         return of(tlsHandshakeDeadline({DialLimit::Kind::Deadline, fixed}));
       },
       Kind::Deadline,
       {},
       fixed},
      {"TLS handshake after a dial without one",
       [] { return of(tlsHandshakeDeadline(dialLimit(0))); },
       Kind::Deadline,
       seconds(10),
       {}},
      {"TLS exchange", [] { return of(tlsExchangeDeadline()); }, Kind::Deadline, seconds(10), {}},
      {"HTTPS request, t > 0",
       [] { return of(httpsRequestDeadline(5)); },
       Kind::Deadline,
       seconds(5),
       {}},
      {"HTTPS request, t = 0", [] { return of(httpsRequestDeadline(0)); }, Kind::None, {}, {}},
      {"HTTPS request, t < 0", [] { return of(httpsRequestDeadline(-1)); }, Kind::None, {}, {}},
      {"HTTPS request, t too far for the clock",
       [&] { return of(httpsRequestDeadline(kForever)); },
       Kind::None,
       {},
       {}},
      {"HTTPS dial within a request",
       [&] { return of(httpsDialLimit(5, fixed)); },
       Kind::Deadline,
       {},
       fixed},
      {"HTTPS dial, request without a deadline",
       [&] { return of(httpsDialLimit(kForever, std::nullopt)); },
       Kind::Deadline,
       {},
       SteadyTime::max()},
      {"HTTPS dial, t = 0",
       [] { return of(httpsDialLimit(0, std::nullopt)); },
       Kind::SystemLimit,
       {},
       {}},
      {"HTTPS dial, t < 0",
       [] { return of(httpsDialLimit(-1, std::nullopt)); },
       Kind::ExpiredAlready,
       {},
       {}},
      {"QUIC exchange, t > 0",
       [] { return of(quicExchangeDeadline(5)); },
       Kind::Deadline,
       seconds(5),
       {}},
      {"QUIC exchange, t = 0",
       [] { return of(quicExchangeDeadline(0)); },
       Kind::Deadline,
       seconds(10),
       {}},
      {"QUIC exchange, t < 0",
       [] { return of(quicExchangeDeadline(-1)); },
       Kind::Deadline,
       seconds(10),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule reads the clock somewhere between the two readings, so its deadline must lie
    // between them, each moved by fromNow. With before at 100.0, after at 100.2 and 5 seconds,
    // that is 105.0 to 105.2; a slow machine only widens the range.
    const SteadyTime before = steady::now();
    const Limit limit = c.rule();
    const SteadyTime after = steady::now();
    // A wrong kind ends the whole test here, so the time of a mismatched limit is not compared and
    // later rows do not run.
    ASSERT_EQ(limit.kind, c.kind);
    if (c.exact) {
      EXPECT_EQ(limit.at, *c.exact);
    }
    if (c.fromNow) {
      EXPECT_GE(limit.at, before + *c.fromNow);
      EXPECT_LE(limit.at, after + *c.fromNow);
    }
  }
}

}  // namespace
}  // namespace tamsevo
