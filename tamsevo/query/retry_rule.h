// How a lookup repeats a failed exchange: the one rule of both programs' lookups.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "tamsevo/base/pause.h"
#include "tamsevo/base/result.h"

namespace tamsevo {

// Up to `retries` further attempts after a failed one (none at all when retries is below zero),
// with a pause of pauseMs after each failed attempt but the last, whose failure is the lookup's.
struct RetryRule {
  int64_t retries = 0;
  int64_t pauseMs = 0;

  // The most attempts a lookup makes.
  int64_t attempts() const {
    if (retries < 0) return 0;
    return retries == std::numeric_limits<int64_t>::max() ? retries : retries + 1;
  }
  // After `made` attempts have failed: how many are still to come (0 after the last).
  int64_t leftAfter(int64_t made) const { return made >= attempts() ? 0 : attempts() - made; }
};

// Makes attempts under the rule, blocking, until one gives a value. `failed` hears of each
// failure with the attempts still to come (0 for the last); the pause follows every failure but
// the last. Nothing when every attempt failed, or when the rule allows none.
// `attempt` is called as Result<T>(), `failed` as void(const Error&, int64_t left).
template <typename T, typename Attempt, typename Failed>
std::optional<T> attemptInTurn(const RetryRule& rule, Attempt&& attempt, Failed&& failed) {
  for (int64_t made = 1; made <= rule.attempts(); ++made) {
    Result<T> outcome = attempt();
    if (outcome.ok()) return std::move(*outcome);
    const int64_t left = rule.leftAfter(made);
    failed(outcome.error(), left);
    if (left > 0) pauseMs(rule.pauseMs);
  }
  return std::nullopt;
}

}  // namespace tamsevo
