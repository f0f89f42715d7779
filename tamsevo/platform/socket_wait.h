// Waiting on many sockets at once, each for reading, writing or both: what a loop that drives
// many connections (some still connecting, some with octets the kernel would not take yet)
// waits for between its rounds.
#pragma once

#include <cstdint>
#include <span>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/platform/socket.h"

namespace tamsevo {

// One socket a loop waits on, and what for.
struct SocketInterest {
  SocketHandle socket = kNoSocket;
  bool read = true;    // data, an end of stream or an error to read
  bool write = false;  // room to write, or a connection attempt over
};

// Waits until at least one socket is ready for what is asked of it (an error or a hang-up counts
// as ready) or the deadline passes, and sets ready[i] to 1 for each socket i that is, 0 for the
// others. Gives how many are ready: 0 at the deadline. Fails with "poll: reason".
Result<size_t> waitAnyReady(std::span<const SocketInterest> sockets, std::span<uint8_t> ready,
                            SteadyTime deadline);

}  // namespace tamsevo
