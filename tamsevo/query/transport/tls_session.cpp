#include "tamsevo/query/transport/tls_session.h"

#include <arpa/inet.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "tamsevo/base/lock_guarded.h"

namespace tamsevo {
namespace {

// TLS 1.3 and 1.2 only, with the library's default suites otherwise.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// The raw octets of an IP address text (an IPv6 zone ignored); empty for a host name.
std::string ipOctets(const std::string& host) {
  std::string bare = host.substr(0, host.find('%'));
  in_addr v4;
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  return {};
}

// The handshake's error; a failed certificate check says what was wrong with the certificate.
Error handshakeError(gnutls_session_t session, int rc) {
  std::string text = gnutlsErrorText("gnutls_handshake", rc);
  if (rc != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) return Error(text);
  if (text.ends_with('.')) text.pop_back();
  gnutls_datum_t printed{};
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &printed, 0) == 0) {
    std::string reason(reinterpret_cast<const char*>(printed.data), printed.size);
    gnutls_free(printed.data);
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    text += ": " + reason;
  }
  return Error(text);
}

}  // namespace

std::string gnutlsErrorText(const char* call, int rc) {
  return std::string(call) + ": " + gnutls_strerror(rc);
}

Result<GnutlsCredentials> makeClientCredentials(bool skipVerify) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) {
    return Error(gnutlsErrorText("gnutls_certificate_allocate_credentials", rc));
  }
  GnutlsCredentials credentials(raw);
  if (skipVerify) return credentials;
  // Gives the number of authorities loaded, or an error.
  if (int rc = gnutls_certificate_set_x509_system_trust(raw); rc < 0) {
    return Error(gnutlsErrorText("gnutls_certificate_set_x509_system_trust", rc));
  }
  return credentials;
}

Result<std::shared_ptr<gnutls_certificate_credentials_st>> sharedClientCredentials(
    bool skipVerify) {
  using Shared = std::shared_ptr<gnutls_certificate_credentials_st>;
  // One slot for verifying credentials, one for those that check nothing; a failure is not kept.
  // Never destroyed: an exit may come while other tasks still hold sessions that use them.
  static auto* cache = new LockGuarded<std::array<Shared, 2>>();
  auto slots = cache->lock();
  Shared& slot = (*slots)[skipVerify ? 1 : 0];
  if (slot) return slot;
  auto made = makeClientCredentials(skipVerify);
  if (!made.ok()) return made.error();
  slot = Shared(made->release(), GnutlsCredentialsDeleter());
  return slot;
}

Result<TlsConnection> TlsConnection::handshake(UniqueFd socket,
                                               gnutls_certificate_credentials_t credentials,
                                               const std::string& serverName, bool skipVerify,
                                               SteadyTime deadline) {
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
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); rc < 0) {
    return Error(gnutlsErrorText("gnutls_credentials_set", rc));
  }
  const std::string ip = ipOctets(serverName);
  if (ip.empty()) {
    // Server name indication is for host names only.
    int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
    if (rc < 0) return Error(gnutlsErrorText("gnutls_server_name_set", rc));
  }
  // GnuTLS keeps only a pointer to the peer's identity: it must outlive the handshake.
  gnutls_typed_vdata_st peer{};
  if (!skipVerify) {
    if (ip.empty()) {
      peer.type = GNUTLS_DT_DNS_HOSTNAME;
      peer.data = reinterpret_cast<unsigned char*>(const_cast<char*>(serverName.c_str()));
      peer.size = 0;  // a NUL-terminated name
    } else {
      peer.type = GNUTLS_DT_IP_ADDRESS;
      peer.data = reinterpret_cast<unsigned char*>(const_cast<char*>(ip.data()));
      peer.size = static_cast<unsigned>(ip.size());
    }
    gnutls_session_set_verify_cert2(session, &peer, 1, 0);
  }
  gnutls_transport_set_int(session, connection.socket_.get());
  gnutls_handshake_set_timeout(session, GNUTLS_INDEFINITE_TIMEOUT);

  for (;;) {
    int rc = gnutls_handshake(session);
    if (rc == GNUTLS_E_SUCCESS) return connection;
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      if (gnutls_error_is_fatal(rc) == 0) continue;  // an alert of warning level
      return handshakeError(session, rc);
    }
    auto ready = connection.waitForGnutls(deadline);
    if (!ready.ok()) return wrap("gnutls_handshake", ready.error());
    if (!*ready) return Error("gnutls_handshake: i/o timeout", true);
  }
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
