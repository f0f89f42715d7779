// A scripted DNS-over-QUIC resolver on a loopback port in the test process, on the lab's QUIC
// server core (lab/quic_lab_server.h) with a fresh self-signed certificate: it answers each
// query with the query itself as the reply, or holds, drops or closes as the script says, and
// counts what it saw. One at a time per process: the core's loop stops by a process-wide flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "tests/query/transport/tls_test_server.h"

namespace tamsevo::testing_dns {

class DoqTestResolver {
 public:
  enum class Script {
    Echo,  // the query back as the reply, at once
    // No reply until `count` queries are open on the connection; then all of them, and every
    // later query at once.
    HoldUntilCount,
    // The first `count` queries answered, over every connection; at the next the connection is
    // closed with DOQ_INTERNAL_ERROR, without a reply to it or to any other query on it; every
    // query on a later connection answered.
    CloseAtCount,
    // Queries for a name starting with "silent" never answered; the others at once.
    SilentForSomeNames,
  };

  // maxStreams: the streams a client may have open at once.
  DoqTestResolver(Script script, int count = 0, uint64_t maxStreams = 100);
  ~DoqTestResolver();
  DoqTestResolver(const DoqTestResolver&) = delete;
  DoqTestResolver& operator=(const DoqTestResolver&) = delete;

  uint16_t port() const { return port_; }
  // Connections that carried a query.
  int connections() const { return stats_.connections.load(); }
  // The most streams one connection had open at once, as queries came.
  int mostOpen() const { return stats_.mostOpen.load(); }
  // Queries read, and how many of them carried a message ID other than 0.
  int queries() const { return stats_.queries.load(); }
  int nonZeroIds() const { return stats_.nonZeroIds.load(); }

  struct Stats {
    std::atomic<int> connections{0};
    std::atomic<int> mostOpen{0};
    std::atomic<int> queries{0};
    std::atomic<int> nonZeroIds{0};
  };

 private:
  Stats stats_;
  GnutlsCredentials credentials_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread loop_;
};

}  // namespace tamsevo::testing_dns
