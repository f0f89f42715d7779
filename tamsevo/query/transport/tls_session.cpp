#include "tamsevo/query/transport/tls_session.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace tamsevo {
namespace {

// TLS 1.3 and 1.2 only, with the library's default suites otherwise.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

}  // namespace

Result<TlsConnection> TlsConnection::handshake(UniqueFd socket, const PeerIdentity& peer,
                                               SteadyTime deadline) {
  auto credentials = sharedClientCredentials();
  if (!credentials.ok()) return credentials.error();
  gnutls_session_t raw = nullptr;
  // A write to a connection the peer has closed must fail, not raise SIGPIPE.
  if (int rc = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL); rc < 0) {
    return Error(gnutlsErrorText("gnutls_init", rc));
  }
  TlsConnection connection(std::move(socket), GnutlsSession(raw));
  gnutls_session_t session = connection.session_.get();

  const char* errorAt = nullptr;
  if (int rc = gnutls_priority_set_direct(session, kPriorities, &errorAt); rc < 0) {
    return Error(gnutlsErrorText("gnutls_priority_set_direct", rc));
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, *credentials); rc < 0) {
    return Error(gnutlsErrorText("gnutls_credentials_set", rc));
  }
  if (Status named = setServerName(session, peer.serverName); !named.ok()) return named.error();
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

void TlsConnection::close() {
  if (session_ && socket_.get() >= 0) (void)gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
  session_.reset();
  (void)socket_.reset();
}

}  // namespace tamsevo
