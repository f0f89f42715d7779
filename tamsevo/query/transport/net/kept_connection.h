// The one rule for a connection kept open between exchanges: a peer may close it while it waits
// idle, and an exchange that finds it so is run once more on a new connection.
#pragma once

#include <functional>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/net/byte_stream.h"

namespace tamsevo {

// Whether an exchange that failed deserves one more run on a new connection: its connection
// was kept (it had carried an earlier exchange), none of the reply had arrived, and the peer
// had closed it.
inline bool closedWhileKept(bool kept, bool replyBegan, bool closedByPeer) {
  return kept && !replyBegan && closedByPeer;
}

// Runs `exchange` on the connection `current` gives. When it fails on a kept connection (one
// that carried an earlier exchange) that the peer had closed before any of the reply arrived,
// `reconnect` puts a new connection in place and `exchange` runs once more, on that one.
// `exchange` sets replyBegan once any of the reply has arrived. A failed reconnect's error is
// the result.
template <typename T>
Result<T> exchangeOnKept(bool kept, const std::function<ByteStream&()>& current,
                         const std::function<Result<T>(bool& replyBegan)>& exchange,
                         const std::function<Status()>& reconnect) {
  bool replyBegan = false;
  Result<T> result = exchange(replyBegan);
  if (result.ok() || !closedWhileKept(kept, replyBegan, current().closedByPeer())) return result;
  if (Status made = reconnect(); !made.ok()) return made.error();
  replyBegan = false;
  return exchange(replyBegan);
}

}  // namespace tamsevo
