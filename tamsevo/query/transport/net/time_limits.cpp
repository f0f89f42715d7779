/*
 * Turns the time-out in seconds into deadlines and connection limits. A function that computes a
 * deadline counts from the moment it is called, so a later call starts a new span. Others pass on
 * a deadline set earlier, so that several steps share one span.
 */
#include "tamsevo/query/transport/net/time_limits.h"

#include <chrono>

namespace tamsevo {
namespace {

using std::chrono::seconds;

// What bounds an exchange when the client's time-out sets no limit.
constexpr auto kPlainWithoutTimeout = seconds(2);
constexpr auto kEncryptedWithoutTimeout = seconds(10);

}  // namespace

std::optional<SteadyTime> lookupDeadline(int64_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return std::nullopt;
  return deadlineAfter(seconds(timeoutSeconds));
}

DialLimit dialLimit(int64_t timeoutSeconds) {
  if (timeoutSeconds < 0) return {DialLimit::Kind::ExpiredAlready, {}};
  if (timeoutSeconds == 0) return {DialLimit::Kind::SystemLimit, {}};
  return {DialLimit::Kind::Deadline, deadlineAfter(seconds(timeoutSeconds))};
}

SteadyTime plainExchangeDeadline(int64_t timeoutSeconds) {
  return deadlineAfter(timeoutSeconds > 0 ? seconds(timeoutSeconds) : kPlainWithoutTimeout);
}

DialLimit dialLimitWithin(int64_t timeoutSeconds, SteadyTime deadline) {
  // Tested first, since a negative time-out would otherwise get the exchange's deadline and still
  // connect.
  if (timeoutSeconds < 0) return dialLimit(timeoutSeconds);
  return {DialLimit::Kind::Deadline, deadline};
}

SteadyTime tlsHandshakeDeadline(const DialLimit& dial) {
  if (dial.kind == DialLimit::Kind::Deadline) return dial.deadline;
  return tlsExchangeDeadline();
}

SteadyTime tlsExchangeDeadline() {
  return deadlineAfter(kEncryptedWithoutTimeout);
}

std::optional<SteadyTime> httpsRequestDeadline(int64_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return std::nullopt;
  const SteadyTime deadline = deadlineAfter(seconds(timeoutSeconds));
  // A time-out too far for the clock yields the greatest time point, which counts as no deadline.
  if (deadline == SteadyTime::max()) return std::nullopt;
  return deadline;
}

DialLimit httpsDialLimit(int64_t timeoutSeconds, std::optional<SteadyTime> request) {
  DialLimit limit = dialLimit(timeoutSeconds);
  // A later connection gets only what is left: with a time-out of 5 and 3 seconds used, 2 seconds
  // instead of a new 5.
  if (request && limit.kind == DialLimit::Kind::Deadline) limit.deadline = *request;
  return limit;
}

SteadyTime quicExchangeDeadline(int64_t timeoutSeconds) {
  return deadlineAfter(timeoutSeconds > 0 ? seconds(timeoutSeconds) : kEncryptedWithoutTimeout);
}

}  // namespace tamsevo
