#include "tamsevo/query/transport/tls_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

namespace tamsevo {
namespace {

// TLS 1.3 and 1.2 only, with the library's default suites. X25519 leads the groups: the
// client's one key share is the cheapest to make, and what nearly every server takes.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:+GROUP-FFDHE2048:+GROUP-FFDHE3072:"
    "+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192";

// The priorities, parsed once for every session of the process. Never freed: sessions of
// other tasks may use them while the process exits.
Result<gnutls_priority_t> sharedPriorities() {
  static std::once_flag once;
  static std::optional<Result<gnutls_priority_t>> parsed;
  std::call_once(once, [] {
    gnutls_priority_t priorities = nullptr;
    const char* errorAt = nullptr;
    if (int rc = gnutls_priority_init(&priorities, kPriorities, &errorAt); rc < 0) {
      parsed.emplace(Error(gnutlsErrorText("gnutls_priority_init", rc)));
      return;
    }
    parsed.emplace(priorities);
  });
  return *parsed;
}

// Each small record goes out at once. With Nagle's algorithm the kernel would hold a record
// written while an earlier one waits for its acknowledgement (the handshake's Finished after
// its ChangeCipherSpec, the query after the Finished), and the server delays that
// acknowledgement until it has something to say: some 40 ms per connection.
Status sendImmediately(int fd) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return Error("setsockopt(TCP_NODELAY): " + systemErrorText(errno));
  }
  return {};
}

}  // namespace

Result<TlsConnection> TlsConnection::handshake(UniqueFd socket, const PeerIdentity& peer,
                                               SteadyTime deadline,
                                               const std::vector<std::string>& alpn) {
  auto credentials = sharedClientCredentials();
  if (!credentials.ok()) return credentials.error();
  auto priorities = sharedPriorities();
  if (!priorities.ok()) return priorities.error();
  if (Status immediate = sendImmediately(socket.get()); !immediate.ok()) return immediate.error();
  gnutls_session_t raw = nullptr;
  // A write to a connection the peer has closed must fail, not raise SIGPIPE. One key share
  // (for the first group) instead of two; no session tickets, since no connection is resumed.
  const unsigned flags =
      GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL | GNUTLS_KEY_SHARE_TOP | GNUTLS_NO_TICKETS;
  if (int rc = gnutls_init(&raw, flags); rc < 0) {
    return Error(gnutlsErrorText("gnutls_init", rc));
  }
  TlsConnection connection(std::move(socket), GnutlsSession(raw));
  gnutls_session_t session = connection.session_.get();

  if (int rc = gnutls_priority_set(session, *priorities); rc < 0) {
    return Error(gnutlsErrorText("gnutls_priority_set", rc));
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, *credentials); rc < 0) {
    return Error(gnutlsErrorText("gnutls_credentials_set", rc));
  }
  if (Status named = setServerName(session, peer.serverName); !named.ok()) return named.error();
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> names;
    for (const std::string& name : alpn) {
      names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                       static_cast<unsigned>(name.size())});
    }
    if (int rc = gnutls_alpn_set_protocols(session, names.data(),
                                           static_cast<unsigned>(names.size()), 0);
        rc < 0) {
      return Error(gnutlsErrorText("gnutls_alpn_set_protocols", rc));
    }
  }
  gnutls_transport_set_int(session, connection.socket_.get());
  gnutls_handshake_set_timeout(session, GNUTLS_INDEFINITE_TIMEOUT);

  for (;;) {
    int rc = gnutls_handshake(session);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      if (gnutls_error_is_fatal(rc) == 0) continue;  // an alert of warning level
      return Error(gnutlsErrorText("gnutls_handshake", rc));
    }
    auto ready = connection.waitForGnutls(deadline);
    if (!ready.ok()) return wrap("gnutls_handshake", ready.error());
    if (!*ready) return Error("gnutls_handshake: i/o timeout", true);
  }
  if (Status verified = verifyPeer(session, peer); !verified.ok()) {
    return wrap("gnutls_handshake", verified.error());
  }
  return connection;
}

std::string TlsConnection::alpn() const {
  gnutls_datum_t chosen{};
  if (gnutls_alpn_get_selected_protocol(session_.get(), &chosen) != 0) return {};
  return std::string(reinterpret_cast<const char*>(chosen.data), chosen.size);
}

Result<bool> TlsConnection::waitForGnutls(SteadyTime deadline) {
  const short events = gnutls_record_get_direction(session_.get()) == 1 ? POLLOUT : POLLIN;
  return waitReady(socket_.get(), events, deadline);
}

Error TlsConnection::recordError(const char* call, int rc) {
  closedByPeer_ = rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_PUSH_ERROR ||
                  rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_SESSION_EOF;
  return Error(gnutlsErrorText(call, rc));
}

Status TlsConnection::writeAll(std::span<const uint8_t> data, SteadyTime deadline) {
  closedByPeer_ = false;
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = gnutls_record_send(session_.get(), data.data() + sent, data.size() - sent);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int rc = static_cast<int>(n);
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED)
      return recordError("gnutls_record_send", rc);
    // GnuTLS keeps the record it could not send and expects the same call again.
    auto ready = waitForGnutls(deadline);
    if (!ready.ok()) return wrap("gnutls_record_send", ready.error());
    if (!*ready) return Error("gnutls_record_send: i/o timeout", true);
  }
  return {};
}

Status TlsConnection::readExactly(std::span<uint8_t> buf, SteadyTime deadline) {
  closedByPeer_ = false;
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = gnutls_record_recv(session_.get(), buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      closedByPeer_ = true;
      return Error(got == 0 ? "gnutls_record_recv: EOF" : "gnutls_record_recv: unexpected EOF");
    }
    int rc = static_cast<int>(n);
    if (rc == GNUTLS_E_REHANDSHAKE) continue;  // a renegotiation request is refused by ignoring it
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      if (gnutls_error_is_fatal(rc) == 0) continue;
      return recordError("gnutls_record_recv", rc);
    }
    auto ready = waitForGnutls(deadline);
    if (!ready.ok()) return wrap("gnutls_record_recv", ready.error());
    if (!*ready) return Error("gnutls_record_recv: i/o timeout", true);
  }
  return {};
}

Result<size_t> TlsConnection::readSome(std::span<uint8_t> buf, SteadyTime deadline) {
  closedByPeer_ = false;
  for (;;) {
    ssize_t n = gnutls_record_recv(session_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      closedByPeer_ = true;
      return size_t{0};
    }
    int rc = static_cast<int>(n);
    if (rc == GNUTLS_E_REHANDSHAKE) continue;
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      if (gnutls_error_is_fatal(rc) == 0) continue;
      return recordError("gnutls_record_recv", rc);
    }
    auto ready = waitForGnutls(deadline);
    if (!ready.ok()) return wrap("gnutls_record_recv", ready.error());
    if (!*ready) return Error("gnutls_record_recv: i/o timeout", true);
  }
}

bool TlsConnection::readable() {
  if (gnutls_record_check_pending(session_.get()) > 0) return true;
  pollfd pfd{socket_.get(), POLLIN, 0};
  return poll(&pfd, 1, 0) != 0;
}

void TlsConnection::close() {
  if (session_ && socket_.get() >= 0) (void)gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
  session_.reset();
  (void)socket_.reset();
}

}  // namespace tamsevo
