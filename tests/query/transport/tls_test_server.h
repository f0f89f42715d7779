// Scripted DNS-over-TLS and DNS-over-HTTPS (HTTP/2) resolvers on a loopback port in the test
// process, with a fresh self-signed certificate for 127.0.0.1 and "dns.test". Each connection
// gets its own thread, reads queries as they come and answers (or not) as the script says;
// every wait is bounded.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// A TLS listener on a loopback port: each connection it accepts gets a thread of its own, which
// runs the handshake (offering the ALPN protocols given) and then `speak` over the session until
// the client goes or the test ends. A read on the socket returns every 100 ms so that the thread
// sees `stop`.
class TlsTestServer {
 public:
  using Speak = std::function<void(gnutls_session_t session, int fd, const std::atomic<bool>& stop)>;

  explicit TlsTestServer(Speak speak, std::vector<std::string> alpn = {});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Connections whose client has gone.
  int ended() const { return ended_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  const Speak speak_;
  const std::vector<std::string> alpn_;
  GnutlsCredentials credentials_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread alone until the join
};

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

  uint16_t port() const { return server_->port(); }
  // Connections accepted so far.
  int connections() const { return server_->connections(); }
  // Connections whose client has gone.
  int ended() const { return server_->ended(); }
  // Queries read so far, over every connection.
  int queries() const { return queries_.load(); }
  // The message IDs of the queries read, in arrival order, over every connection.
  std::vector<uint16_t> idsRead() const;

 private:
  void speak(gnutls_session_t session, int fd, const std::atomic<bool>& stop);

  const Script script_;
  const int count_;
  std::atomic<int> queries_{0};
  mutable std::mutex idsLock_;
  std::vector<uint16_t> ids_;
  std::unique_ptr<TlsTestServer> server_;  // last: its threads use the members above
};

// DNS over HTTPS over HTTP/2 ("h2" only): each GET's query comes back as its reply (QR set).
class DohTestResolver {
 public:
  enum class Script {
    Answer,  // each GET answered at once
    // No response until `count` GETs have come on the connection; then all of them, the last
    // asked first, and every later GET at once.
    HoldUntilCount,
    // The first `count` GETs of each connection answered; at the next one the connection is
    // closed, with what is open on it unanswered.
    CloseAfterCount,
    // The first GET of each connection is never answered; the others at once.
    SilentOnFirst,
  };

  explicit DohTestResolver(Script script, int count = 0);

  uint16_t port() const { return server_->port(); }
  int connections() const { return server_->connections(); }
  // GETs read so far, over every connection.
  int gets() const { return gets_.load(); }
  // The most GETs waiting for their response at once on one connection.
  int mostOpen() const { return mostOpen_.load(); }

 private:
  void speak(gnutls_session_t session, int fd, const std::atomic<bool>& stop);

  const Script script_;
  const int count_;
  std::atomic<int> gets_{0};
  std::atomic<int> mostOpen_{0};
  std::unique_ptr<TlsTestServer> server_;  // last: its threads use the members above
};

}  // namespace tamsevo::testing_dns
