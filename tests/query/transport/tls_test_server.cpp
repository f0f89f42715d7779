/*
 * Runs a TLS server on loopback inside the test process, and two scripted resolvers on top of it.
 * One thread accepts; each connection gets a thread of its own that shakes hands and then hands
 * the session to a callback. One resolver sends length-prefixed DNS messages back as their own
 * replies, the other answers HTTP/2 GETs through H2TestPeer, and the script decides what is held,
 * altered or cut off. Connection threads share the counters and the list of IDs. Waits are short,
 * so that the threads notice the stop flag the destructor sets before joining them.
 */
#include "tests/query/transport/tls_test_server.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <string_view>

#include "tamsevo/base/encoding.h"
#include "tests/query/transport/http/h2_test_peer.h"

namespace tamsevo::testing_dns {
namespace {

struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};

// Reads exactly n octets, giving up when the client goes or the test ends.
bool readExactly(gnutls_session_t session, uint8_t* buf, size_t n, const std::atomic<bool>& stop) {
  size_t got = 0;
  while (got < n && !stop) {
    ssize_t r = gnutls_record_recv(session, buf + got, n - got);
    // The 100 ms receive time-out set in serve() shows up as GNUTLS_E_AGAIN; trying again gives
    // the loop its look at stop.
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return got == n;
}

// Ends the connection with a FIN, not a reset, once what was sent is out: what the client sends
// meanwhile is read and dropped until it goes.
void closeAfterSent(int fd, const std::atomic<bool>& stop) {
  // Only the sending half is shut. Closing a socket with unread input makes TCP send a reset,
  // which can cost the client replies it has not read yet.
  shutdown(fd, SHUT_WR);
  uint8_t drop[4096];
  // A silent client costs at most about 2 seconds: 20 reads of up to 100 ms each.
  for (int i = 0; i < 20 && !stop; ++i) {
    const ssize_t n = recv(fd, drop, sizeof drop, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
}

}  // namespace

// Makes a new key and a self-signed certificate on each call, valid from an hour ago to an hour
// ahead, for dns.test and 127.0.0.1.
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
  // The address goes in as four raw octets, not as text, and the append flag keeps the DNS name
  // added before it.
  gnutls_x509_crt_set_subject_alt_name(rawCrt, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback,
                                       GNUTLS_FSAN_APPEND);
  gnutls_x509_crt_set_key(rawCrt, rawKey);
  // Signing comes last because the signature covers the fields set above.
  EXPECT_EQ(gnutls_x509_crt_sign2(rawCrt, rawCrt, rawKey, GNUTLS_DIG_SHA256, 0), 0);

  gnutls_certificate_credentials_t raw = nullptr;
  gnutls_certificate_allocate_credentials(&raw);
  GnutlsCredentials credentials(raw);
  // The credentials keep copies, so the guards may free the key and the certificate on return.
  EXPECT_EQ(gnutls_certificate_set_x509_key(raw, &rawCrt, 1, rawKey), 0);
  return credentials;
}

TlsTestServer::TlsTestServer(Speak speak, std::vector<std::string> alpn)
    : speak_(std::move(speak)), alpn_(std::move(alpn)), credentials_(serverCredentials()) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
  listen(listener_, 8);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since acceptLoop() uses listener_. The socket already listens, so a client can
  // connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first because it adds to workers_; after that the list can be walked
// without a lock. The listener closes last, when nothing polls it any more.
TlsTestServer::~TlsTestServer() {
  stop_ = true;
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  close(listener_);
}

void TlsTestServer::acceptLoop() {
  while (!stop_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // Counted before the handshake, so connections whose handshake fails are included.
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsTestServer::serve(int fd) {
  timeval wait{0, 100'000};  // socket reads return every 100 ms so the loop sees stop_
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_SERVER);
  gnutls_set_default_priority(session);
  gnutls_datum_t ticketKey{};
  // The key is new for each connection, so a ticket issued on one cannot resume a session on
  // another.
  gnutls_session_ticket_key_generate(&ticketKey);
  gnutls_session_ticket_enable_server(session, &ticketKey);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_.get());
  std::vector<gnutls_datum_t> protocols;
  for (const std::string& name : alpn_) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                         static_cast<unsigned>(name.size())});
  }
  if (!protocols.empty()) {
    gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                              GNUTLS_ALPN_SERVER_PRECEDENCE);
  }
  gnutls_transport_set_int(session, fd);
  int rc;
  // A receive time-out is not fatal, so a slow handshake goes on until it succeeds, fails or the
  // server stops.
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0 && !stop_);
  if (rc == 0) speak_(session, fd, stop_);
  ++ended_;
  gnutls_deinit(session);
  gnutls_free(ticketKey.data);
  close(fd);
}

TlsTestResolver::TlsTestResolver(Script script, int count)
    : script_(script),
      count_(count),
      server_(std::make_unique<TlsTestServer>(
          [this](gnutls_session_t session, int fd, const std::atomic<bool>& stop) {
            speak(session, fd, stop);
          })) {}

std::vector<uint16_t> TlsTestResolver::idsRead() const {
  std::lock_guard<std::mutex> lock(idsLock_);
  return ids_;
}

// Runs once per connection, possibly on several threads at a time: read counts this connection's
// queries, queries_ those of all.
void TlsTestResolver::speak(gnutls_session_t session, int fd, const std::atomic<bool>& stop) {
  std::vector<std::vector<uint8_t>> held;  // replies held back, in arrival order
  int read = 0;
  while (!stop) {
    uint8_t prefix[2];
    if (!readExactly(session, prefix, 2, stop)) break;
    // The length is big-endian: 0x01 0x2c means 300, giving a frame of 302 octets. The prefix
    // stays in front so that the frame can be sent back as it is.
    std::vector<uint8_t> frame(2 + (prefix[0] << 8 | prefix[1]));
    if (!readExactly(session, frame.data() + 2, frame.size() - 2, stop)) break;
    frame[0] = prefix[0];
    frame[1] = prefix[1];
    ++queries_;
    ++read;
    {
      std::lock_guard<std::mutex> lock(idsLock_);
      // Recorded before a script alters it, so the list holds the IDs the client sent.
      ids_.push_back(static_cast<uint16_t>(frame[2] << 8 | frame[3]));
    }
    frame[4] |= 0x80;  // QR: a response
    // Flipping all bits of the ID's high octet makes it differ from the query's: 0x1234 becomes
    // 0xed34.
    if (script_ == Script::WrongId) frame[2] ^= 0xff;
    if (script_ == Script::StrayThenEcho) {
      std::vector<uint8_t> stray = frame;
      stray[2] ^= 0xff;
      gnutls_record_send(session, stray.data(), stray.size());
      // The question's name ends at its zero label; its type follows.
      size_t at = 2 + 12;
      while (at < frame.size() && frame[at] != 0) at += frame[at] + 1u;
      if (at + 2 < frame.size()) {
        stray = frame;
        // Changes the low octet of the type, so A, 1, becomes 0 under the right ID. The true reply
        // follows both strays.
        stray[at + 2] ^= 0x01;
        gnutls_record_send(session, stray.data(), stray.size());
      }
    }
    if (script_ == Script::CloseAfterCount && read > count_) {
      closeAfterSent(fd, stop);
      break;
    }
    // With a count of 3 the replies leave as 3, 2, 1 once the third query is in; the fourth is
    // answered at once.
    if (script_ == Script::HoldUntilCount && read <= count_) {
      held.push_back(std::move(frame));
      if (read < count_) continue;
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        gnutls_record_send(session, it->data(), it->size());
      }
      held.clear();
      continue;
    }
    if (script_ == Script::TicketThenReplyInPieces) {
      // Corking gathers the ticket and both records, so the client can find a ticket ahead of the
      // data in one read, and the length in a record apart from its message.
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
      // Sends the close notice without waiting for the client's.
      gnutls_bye(session, GNUTLS_SHUT_WR);
      break;
    }
  }
}

DohTestResolver::DohTestResolver(Script script, int count)
    : script_(script),
      count_(count),
      server_(std::make_unique<TlsTestServer>(
          [this](gnutls_session_t session, int fd, const std::atomic<bool>& stop) {
            speak(session, fd, stop);
          },
          std::vector<std::string>{"h2"})) {}

void DohTestResolver::speak(gnutls_session_t session, int fd, const std::atomic<bool>& stop) {
  std::vector<int32_t> held;  // GETs held back, in arrival order
  int answered = 0;
  bool closing = false;
  // The GET's query back as its reply, QR set.
  const auto answer = [&answered](testing_http::H2TestPeer& peer, int32_t stream) {
    const auto& fields = peer.fields(stream);
    const std::string path = fields.count(":path") ? fields.at(":path") : "";
    const size_t at = path.find("dns=");
    // Everything after "dns=" is decoded, so it has to be the path's last parameter.
    auto query = decodeBase64Url(at == std::string::npos ? "" : path.substr(at + 4));
    std::string reply = query.ok() ? std::string(query->begin(), query->end()) : "";
    // The flags are at offset 2 here, not 4, as HTTP bodies carry no length prefix.
    if (reply.size() > 2) reply[2] = static_cast<char>(reply[2] | 0x80);
    peer.respond(stream, "200", std::move(reply));
    ++answered;
  };
  testing_http::H2TestPeer peer([&](testing_http::H2TestPeer& p, int32_t stream) {
    ++gets_;
    const int read = p.requests();
    // GETs read and not answered, this one among them.
    const int open = read - answered;
    int most = mostOpen_.load();
    // A failed exchange reloads most, so the loop ends once another connection has stored a count
    // as high.
    while (open > most && !mostOpen_.compare_exchange_weak(most, open)) {
    }
    switch (script_) {
      case Script::Answer:
        answer(p, stream);
        return;
      case Script::HoldUntilCount:
        if (read > count_) {
          answer(p, stream);
          return;
        }
        held.push_back(stream);
        if (read == count_) {
          for (auto it = held.rbegin(); it != held.rend(); ++it) answer(p, *it);
        }
        return;
      case Script::CloseAfterCount:
        if (read > count_) {
          closing = true;
        } else {
          answer(p, stream);
        }
        return;
      // The first GET stays unanswered and so counts as open for the rest of the connection.
      case Script::SilentOnFirst:
        if (read > 1) answer(p, stream);
        return;
    }
  });
  uint8_t buffer[16 * 1024];
  // Sends what the peer has to send; false when the client is gone.
  const auto flush = [&] {
    const std::string out = peer.output();
    return out.empty() || gnutls_record_send(session, out.data(), out.size()) >= 0;
  };
  // flush() runs before closing is looked at, so answers queued in the same feed() still go out
  // before the connection ends.
  while (!stop && flush() && !closing) {
    const ssize_t r = gnutls_record_recv(session, buffer, sizeof buffer);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r <= 0) break;
    if (!peer.feed({reinterpret_cast<const char*>(buffer), static_cast<size_t>(r)})) break;
  }
  if (closing) closeAfterSent(fd, stop);
}

}  // namespace tamsevo::testing_dns
