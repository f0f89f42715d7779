// A scripted DNS-over-TLS resolver on a loopback port in the test process, with a fresh
// self-signed certificate for 127.0.0.1 and "dns.test". Each connection gets its own thread,
// reads queries as they come and answers (or not) as the script says; every wait is bounded.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tamsevo::testing_dns {

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
using GnutlsCredentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

// Server credentials with a fresh self-signed certificate for 127.0.0.1 and "dns.test".
GnutlsCredentials serverCredentials();

class TlsTestResolver {
 public:
  enum class Script {
    Echo,           // the query back as the reply, same ID
    EchoThenClose,  // one reply, then the connection is closed
    WrongId,        // the reply carries another ID
    // Before each reply, the same message with another ID, and one with the query's ID but
    // another question type: neither answers the query.
    StrayThenEcho,
    // Before the reply, a session ticket; ticket, length prefix and message as three records
    // in one TCP segment, so the client reads them in one go.
    TicketThenReplyInPieces,
    // No reply until `count` queries have come on the connection; then all of them, the last
    // asked first, and every later query at once.
    HoldUntilCount,
    // The first `count` queries of each connection answered; at the next one the connection is
    // closed without a reply.
    CloseAfterCount,
  };

  explicit TlsTestResolver(Script script, int count = 0);
  ~TlsTestResolver();
  TlsTestResolver(const TlsTestResolver&) = delete;
  TlsTestResolver& operator=(const TlsTestResolver&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Connections whose client has gone.
  int ended() const { return ended_.load(); }
  // Queries read so far, over every connection.
  int queries() const { return queries_.load(); }
  // The message IDs of the queries read, in arrival order, over every connection.
  std::vector<uint16_t> idsRead() const;

 private:
  void acceptLoop();
  void serve(int fd);

  const Script script_;
  const int count_;
  GnutlsCredentials credentials_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::atomic<int> queries_{0};
  mutable std::mutex idsLock_;
  std::vector<uint16_t> ids_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread alone until the join
};

}  // namespace tamsevo::testing_dns
