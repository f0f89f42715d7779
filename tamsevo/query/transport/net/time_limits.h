// How the client's time-out (-t, in seconds) bounds each step of an exchange, for every kind of
// transport, in one place. For t > 0 the steps end t seconds from when they start (a limit too
// far for the clock never expires); t = 0 leaves connecting and name lookups to the system's
// own limits, and bounds what has no system limit by a fixed time, so a silent server cannot
// hold a lookup for good; t < 0 has run out before the first connection attempt.
//
//   step                        t > 0                      t = 0
//   name lookup                 t                          the system's
//   connecting (any transport)  t                          the system's
//   plain UDP/TCP, DNSCrypt     t, the whole exchange      2 s (DNSCrypt: connecting too)
//   TLS handshake               the connection's deadline  10 s
//   TLS query and reply         10 s                       10 s
//   HTTPS request (redirects,   t                          none
//     connecting, handshake)
//   QUIC exchange (handshake)   t                          10 s
#pragma once

#include <cstdint>
#include <optional>

#include "tamsevo/base/saturating.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

// The limit of a name lookup: none (the system's) unless t > 0.
std::optional<SteadyTime> lookupDeadline(int64_t timeoutSeconds);

// The limit of connecting a socket: a deadline for t > 0, the system's for 0, over for t < 0.
DialLimit dialLimit(int64_t timeoutSeconds);

// When a plain UDP or TCP exchange (or a whole DNSCrypt exchange) must be over: t seconds from
// now, 2 seconds for t <= 0.
SteadyTime plainExchangeDeadline(int64_t timeoutSeconds);

// The limit of connecting a socket within an exchange that ends at `deadline`: that deadline,
// or over for t < 0.
DialLimit dialLimitWithin(int64_t timeoutSeconds, SteadyTime deadline);

// When a TLS handshake must be over: the deadline of its connection attempt, or 10 seconds
// from now when that had none.
SteadyTime tlsHandshakeDeadline(const DialLimit& dial);

// When a query and its reply on an open TLS connection must be over, whatever the time-out:
// 10 seconds from now.
SteadyTime tlsExchangeDeadline();

// The deadline of one HTTPS request, redirects, connecting and handshakes included: t seconds
// from now for t > 0, else none (t < 0 fails when it connects).
std::optional<SteadyTime> httpsRequestDeadline(int64_t timeoutSeconds);

// The limit of connecting within an HTTPS request: the request's deadline when it has one.
DialLimit httpsDialLimit(int64_t timeoutSeconds, std::optional<SteadyTime> request);

// When one QUIC exchange, handshake included, must be over: t seconds from now, 10 seconds for
// t <= 0.
SteadyTime quicExchangeDeadline(int64_t timeoutSeconds);

}  // namespace tamsevo
