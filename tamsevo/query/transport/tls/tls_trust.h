// GnuTLS as every TLS and QUIC session of the process uses it: the session owner, error texts,
// the shared client credentials, and what a client demands of the resolver's certificate chain,
// checked against the one trust store of the process after each handshake and before anything
// is sent on the connection.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// Frees a GnuTLS session.
struct GnutlsSessionDeleter {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
// Owns one GnuTLS session.
using GnutlsSession = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

// SHA-256 of a certificate's to-be-signed part, as DNS stamps pin certificates.
using CertificatePin = std::array<uint8_t, 32>;

// Who the resolver must prove to be.
struct PeerIdentity {
  // A host name (sent as SNI, matched against the certificate's names) or an IP address text
  // (never sent, matched against the certificate's IP entries; a zone is ignored).
  std::string serverName;
  // Accept any chain: neither the trust store nor the pins are consulted.
  bool skipVerify = false;
  // When not empty, one certificate of the presented chain must match one of these too.
  std::vector<CertificatePin> pins;
};

// "call: reason" for a GnuTLS return code.
std::string gnutlsErrorText(const char* call, int rc);

// Client credentials without a certificate of our own, made once and shared by every session
// of the process. They hold no trust store: verifyPeer checks chains.
Result<gnutls_certificate_credentials_t> sharedClientCredentials();

// Names the server in the session's hello: SNI for a host name, nothing for an IP address.
Status setServerName(gnutls_session_t session, const std::string& serverName);

// Checks the chain the peer presented in a finished handshake: unless skipVerify, against the
// system trust store (read once per process, at the first check that needs it) for the server
// name or IP address, and against the pins when there are any. Fails with "Error in the
// certificate verification: <what was wrong>".
Status verifyPeer(gnutls_session_t session, const PeerIdentity& identity);

// The pin of one DER certificate: SHA-256 of its to-be-signed part; an error when the
// certificate is not DER that holds one.
Result<CertificatePin> certificatePin(std::span<const uint8_t> der);

}  // namespace tamsevo
