// TLS sessions over GnuTLS: owners of its handles, certificate credentials, and a client
// connection whose handshake and record I/O run on a non-blocking socket against deadlines.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/socket.h"

namespace tamsevo {

// Frees a GnuTLS session.
struct GnutlsSessionDeleter {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
// Owns one GnuTLS session.
using GnutlsSession = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

// Frees GnuTLS certificate credentials.
struct GnutlsCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
// Owns one set of GnuTLS certificate credentials.
using GnutlsCredentials =
    std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsDeleter>;

// Credentials of a client without a certificate of its own: the system's trusted authorities,
// or none when the server's certificate is not to be checked.
Result<GnutlsCredentials> makeClientCredentials(bool skipVerify);

// Client credentials as above, made once per process and shared by every client's sessions, so
// the trust store is read once rather than by each of the many clients of a run.
Result<std::shared_ptr<gnutls_certificate_credentials_st>> sharedClientCredentials(bool skipVerify);

// One TLS client connection over a connected non-blocking stream socket.
class TlsConnection {
 public:
  // Runs the handshake before the deadline. serverName is a host name (sent as SNI and matched
  // against the certificate) or an IP address (never sent, matched against the certificate's
  // IP entries); skipVerify accepts any certificate.
  static Result<TlsConnection> handshake(UniqueFd socket,
                                         gnutls_certificate_credentials_t credentials,
                                         const std::string& serverName, bool skipVerify,
                                         SteadyTime deadline);

  // Sends all of data before the deadline.
  Status writeAll(std::span<const uint8_t> data, SteadyTime deadline);
  // Reads exactly buf.size() octets before the deadline.
  Status readExactly(std::span<uint8_t> buf, SteadyTime deadline);
  // Whether the last failed write or read found the connection ended by the peer.
  bool closedByPeer() const { return closedByPeer_; }
  // Sends a close notification if the socket takes it at once, then closes the socket.
  void close();

 private:
  TlsConnection(UniqueFd socket, GnutlsSession session)
      : socket_(std::move(socket)), session_(std::move(session)) {}
  // Waits until the socket is ready for what GnuTLS was last blocked on. False on time-out.
  Result<bool> waitForGnutls(SteadyTime deadline);
  // The error of a failed record call, noting whether it means the peer went away.
  Error recordError(const char* call, int rc);

  UniqueFd socket_;  // declared first: the session goes before its socket
  GnutlsSession session_;
  bool closedByPeer_ = false;
};

// "call: reason" for a GnuTLS return code.
std::string gnutlsErrorText(const char* call, int rc);

}  // namespace tamsevo
