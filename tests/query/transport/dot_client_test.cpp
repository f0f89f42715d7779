// DNS over TLS against a scripted resolver in the test process: connection reuse, a fresh try
// when the resolver closed an idle connection, replies with another ID, certificate checks.
#include "tamsevo/query/transport/dot_client.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tamsevo/query/message/query_builder.h"

namespace tamsevo {
namespace {

struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
using GnutlsCredentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

// Server credentials with a fresh self-signed certificate for 127.0.0.1 and "dns.test".
GnutlsCredentials serverCredentials() {
  gnutls_x509_privkey_t rawKey = nullptr;
  gnutls_x509_privkey_init(&rawKey);
  std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(rawKey);
  EXPECT_EQ(gnutls_x509_privkey_generate(rawKey, GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
  gnutls_x509_crt_t rawCrt = nullptr;
  gnutls_x509_crt_init(&rawCrt);
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(rawCrt);
  const unsigned char serial[] = {1};
  const unsigned char loopback[] = {127, 0, 0, 1};
  const time_t now = time(nullptr);
  gnutls_x509_crt_set_version(rawCrt, 3);
  gnutls_x509_crt_set_serial(rawCrt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(rawCrt, now - 3600);
  gnutls_x509_crt_set_expiration_time(rawCrt, now + 3600);
  gnutls_x509_crt_set_dn_by_oid(rawCrt, GNUTLS_OID_X520_COMMON_NAME, 0, "dns.test", 8);
  gnutls_x509_crt_set_subject_alt_name(rawCrt, GNUTLS_SAN_DNSNAME, "dns.test", 8,
                                       GNUTLS_FSAN_APPEND);
  gnutls_x509_crt_set_subject_alt_name(rawCrt, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback,
                                       GNUTLS_FSAN_APPEND);
  gnutls_x509_crt_set_key(rawCrt, rawKey);
  EXPECT_EQ(gnutls_x509_crt_sign2(rawCrt, rawCrt, rawKey, GNUTLS_DIG_SHA256, 0), 0);

  gnutls_certificate_credentials_t raw = nullptr;
  gnutls_certificate_allocate_credentials(&raw);
  GnutlsCredentials credentials(raw);
  EXPECT_EQ(gnutls_certificate_set_x509_key(raw, &rawCrt, 1, rawKey), 0);
  return credentials;
}

// A DNS-over-TLS resolver on a loopback port, answering each query by its script. Each
// connection gets its own thread; every wait is bounded.
class ScriptedResolver {
 public:
  enum class Script {
    Echo,           // the query back as the reply, same ID
    EchoThenClose,  // one reply, then the connection is closed
    WrongId,        // the reply carries another ID
    // Before the reply, a session ticket; ticket, length prefix and message as three records
    // in one TCP segment, so the client reads them in one go.
    TicketThenReplyInPieces,
  };

  explicit ScriptedResolver(Script script) : script_(script), credentials_(serverCredentials()) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedResolver() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    close(listener_);
  }

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Connections whose client has gone.
  int ended() const { return ended_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads exactly n octets, giving up when the client goes or the test ends.
  bool readExactly(gnutls_session_t session, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n && !stop_) {
      ssize_t r = gnutls_record_recv(session, buf + got, n - got);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }

  void serve(int fd) {
    timeval wait{0, 100'000};  // socket reads return every 100 ms so the loop sees stop_
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_datum_t ticketKey{};
    gnutls_session_ticket_key_generate(&ticketKey);
    gnutls_session_ticket_enable_server(session, &ticketKey);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_.get());
    gnutls_transport_set_int(session, fd);
    int rc;
    do {
      rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0 && !stop_);
    while (rc == 0 && !stop_) {
      uint8_t prefix[2];
      if (!readExactly(session, prefix, 2)) break;
      std::vector<uint8_t> frame(2 + (prefix[0] << 8 | prefix[1]));
      if (!readExactly(session, frame.data() + 2, frame.size() - 2)) break;
      frame[0] = prefix[0];
      frame[1] = prefix[1];
      frame[4] |= 0x80;  // QR: a response
      if (script_ == Script::WrongId) frame[2] ^= 0xff;
      if (script_ == Script::TicketThenReplyInPieces) {
        const int on = 1, off = 0;
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        EXPECT_EQ(gnutls_session_ticket_send(session, 1, 0), 0);
        gnutls_record_send(session, frame.data(), 2);
        gnutls_record_send(session, frame.data() + 2, frame.size() - 2);
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        continue;
      }
      gnutls_record_send(session, frame.data(), frame.size());
      if (script_ == Script::EchoThenClose) {
        gnutls_bye(session, GNUTLS_SHUT_WR);
        break;
      }
    }
    ++ended_;
    gnutls_deinit(session);
    gnutls_free(ticketKey.data);
    close(fd);
  }

  Script script_;
  GnutlsCredentials credentials_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread alone until the join
};

DotClient makeClient(uint16_t port, bool skipVerify) {
  auto address = parseResolverAddress("tls://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(address.ok());
  ResolverOptions options;
  options.timeout = 2;
  options.skipVerify = skipVerify;
  return DotClient(*address, options);
}

// Waits up to two seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 200 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(DotClientTest, LaterExchangesReuseThePooledConnection) {
  ScriptedResolver resolver(ScriptedResolver::Script::Echo);
  DotClient client = makeClient(resolver.port(), true);
  for (uint16_t id : {0x0101, 0x0202, 0x0303}) {
    dns::Message query = buildHttpsQuery("example.com");
    query.Id = id;
    auto reply = client.exchange(query);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Id, id);
    EXPECT_TRUE(reply->Response);
  }
  EXPECT_EQ(resolver.connections(), 1);
  EXPECT_TRUE(client.close().ok());
  EXPECT_TRUE(eventually([&] { return resolver.ended() == 1; }));
}

TEST(DotClientTest, RecordsReadInOneGoAfterATicketAreNotWaitedFor) {
  ScriptedResolver resolver(ScriptedResolver::Script::TicketThenReplyInPieces);
  DotClient client = makeClient(resolver.port(), true);
  dns::Message query = buildHttpsQuery("example.com");
  // A client that waited on the socket for records it had already read would time out.
  auto reply = client.exchange(query);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Id, query.Id);
  EXPECT_TRUE(client.close().ok());
}

TEST(DotClientTest, ConnectionClosedWhileIdleIsReplacedOnce) {
  ScriptedResolver resolver(ScriptedResolver::Script::EchoThenClose);
  DotClient client = makeClient(resolver.port(), true);
  const dns::Message query = buildHttpsQuery("example.com");
  ASSERT_TRUE(client.exchange(query).ok());
  ASSERT_TRUE(eventually([&] { return resolver.ended() == 1; }));
  // The pooled connection is dead by now; the exchange goes on over a new one.
  auto reply = client.exchange(query);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Id, query.Id);
  EXPECT_EQ(resolver.connections(), 2);
  EXPECT_TRUE(client.close().ok());
}

TEST(DotClientTest, ReplyWithAnotherIdFailsAndDropsTheConnection) {
  ScriptedResolver resolver(ScriptedResolver::Script::WrongId);
  DotClient client = makeClient(resolver.port(), true);
  const std::string address = "tls://127.0.0.1:" + std::to_string(resolver.port());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto reply = client.exchange(buildHttpsQuery("example.com"));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "exchanging with " + address + ": dns: id mismatch");
    EXPECT_FALSE(reply.error().isTimeout());
    EXPECT_EQ(resolver.connections(), attempt);  // the failed connection is never reused
  }
  EXPECT_TRUE(client.close().ok());
}

TEST(DotClientTest, UntrustedCertificateFailsTheHandshake) {
  ScriptedResolver resolver(ScriptedResolver::Script::Echo);
  DotClient client = makeClient(resolver.port(), false);
  auto reply = client.exchange(buildHttpsQuery("example.com"));
  ASSERT_FALSE(reply.ok());
  const std::string prefix = "handshaking with tls://127.0.0.1:" + std::to_string(resolver.port()) +
                             ": gnutls_handshake: Error in the certificate verification: The "
                             "certificate is NOT trusted.";
  EXPECT_TRUE(reply.error().message().starts_with(prefix)) << reply.error().message();
  EXPECT_TRUE(client.close().ok());
}

}  // namespace
}  // namespace tamsevo
