/*
 * Prepares client sessions for GnuTLS and judges the certificates a server presents. setServerName
 * must run before the handshake and verifyPeer after it, since the peer's certificates exist only
 * then. verifyPeer passes them to verifyChain, which parses them and has GnuTLS check them against
 * the trust list, and then compares pins computed from the same DER octets. ipOctets decides for
 * both the hello and the check whether a name is an IP address, so the two can't disagree. The
 * trust list and the credentials are each made at first use and shared from then on.
 */
#include "tamsevo/query/transport/tls/tls_trust.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "tamsevo/base/ip_text.h"
#include "tamsevo/base/kept_until_exit.h"

namespace tamsevo {
namespace {

// The raw octets of an IP address text (an IPv6 zone ignored); empty for a host name.
std::string ipOctets(const std::string& host) {
  std::string bare = host.substr(0, host.find('%'));
  if (auto v4 = parseIPv4(bare)) return std::string(v4->begin(), v4->end());
  if (auto v6 = parseIPv6(bare)) return std::string(v6->begin(), v6->end());
  return {};
}

// The system's trusted authorities, read at the first call and kept for the whole process: an
// exit may come while other tasks still verify against it.
Result<gnutls_x509_trust_list_t> systemTrust() {
  // A failed load is kept as well: later calls get the same error and don't read the store again.
  static KeptUntilExit<Result<gnutls_x509_trust_list_t>> loaded(
      []() -> Result<gnutls_x509_trust_list_t> {
        gnutls_x509_trust_list_t list = nullptr;
        if (int rc = gnutls_x509_trust_list_init(&list, 0); rc < 0) {
          return Error(gnutlsErrorText("gnutls_x509_trust_list_init", rc));
        }
        // Gives the number of authorities read, or an error.
        if (int rc = gnutls_x509_trust_list_add_system_trust(list, 0, 0); rc < 0) {
          gnutls_x509_trust_list_deinit(list, 1);
          return Error(gnutlsErrorText("gnutls_x509_trust_list_add_system_trust", rc));
        }
        return list;
      }());
  return *loaded;
}

// Frees a parsed certificate.
struct X509CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using X509Crt = std::unique_ptr<gnutls_x509_crt_int, X509CrtDeleter>;

const std::string kVerificationFailed = "Error in the certificate verification";

// The peer's certificate was refused, for the reason given.
Error refused(const std::string& reason) {
  return Error(kVerificationFailed + ": " + reason, Cause::Certificate);
}

// The chain against the trust store, for the server name or IP address.
Status verifyChain(std::span<const gnutls_datum_t> presented, const std::string& serverName) {
  auto trust = systemTrust();
  if (!trust.ok()) return wrap("reading the system trust store", trust.error());

  // The same handles twice: owned frees them on every return path, while chain is the plain array
  // GnuTLS takes.
  std::vector<X509Crt> owned;
  std::vector<gnutls_x509_crt_t> chain;
  for (const gnutls_datum_t& der : presented) {
    gnutls_x509_crt_t raw = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw); rc < 0) {
      return Error(gnutlsErrorText("gnutls_x509_crt_init", rc));
    }
    // Owned before the import, so a certificate that fails to parse is still freed.
    owned.emplace_back(raw);
    if (int rc = gnutls_x509_crt_import(raw, &der, GNUTLS_X509_FMT_DER); rc < 0) {
      // Octets that don't parse are the peer's doing and count as a refused certificate; a failed
      // init above is a local error without that cause.
      return refused(gnutlsErrorText("gnutls_x509_crt_import", rc));
    }
    chain.push_back(raw);
  }

  // GnuTLS keeps only pointers to the identity: it lives on this frame through the call.
  const std::string ip = ipOctets(serverName);
  gnutls_typed_vdata_st data[2] = {};
  data[0].type = GNUTLS_DT_KEY_PURPOSE_OID;
  // The server's certificate must also be allowed for TLS server authentication, not merely lead
  // to a trusted authority.
  data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  if (ip.empty()) {
    // The size stays 0, which tells GnuTLS that the name is null-terminated.
    data[1].type = GNUTLS_DT_DNS_HOSTNAME;
    data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(serverName.c_str()));
  } else {
    data[1].type = GNUTLS_DT_IP_ADDRESS;
    data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(ip.data()));
    data[1].size = static_cast<unsigned>(ip.size());
  }
  unsigned status = 0;
  int rc = gnutls_x509_trust_list_verify_crt2(*trust, chain.data(), chain.size(), data, 2, 0,
                                              &status, nullptr);
  // A negative rc means the check itself could not be done. The verdict is in status, where each
  // bit is a reason for refusal, a wrong name included, so both must be looked at.
  if (rc < 0) return refused(gnutlsErrorText("verifying the chain", rc));
  if (status == 0) return {};

  std::string reason = "the certificate is not valid";
  gnutls_datum_t printed{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &printed, 0) == 0) {
    // GnuTLS allocated the text, so it is copied before being freed. If printing fails, the
    // general reason above stands.
    reason.assign(reinterpret_cast<const char*>(printed.data), printed.size);
    gnutls_free(printed.data);
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  }
  return refused(reason);
}

// Reads one DER tag-and-length at data[at]; gives the offset of the contents and their length.
std::optional<std::pair<size_t, size_t>> derHeader(std::span<const uint8_t> data, size_t at,
                                                   uint8_t tag) {
  if (at + 2 > data.size() || data[at] != tag) return std::nullopt;
  size_t length = data[at + 1];
  size_t next = at + 2;
  if (length & 0x80) {
    // Long form: the low seven bits count the length octets that follow. For 30 82 01 0a at offset
    // 0, octets is 2, length becomes 0x010a = 266 and next becomes 4. A count of 0 (indefinite
    // length, not allowed in DER) or above 4 is refused.
    const size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || next + octets > data.size()) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = length << 8 | data[next + i];
    next += octets;
  }
  // next is at most data.size() here, so the subtraction can't wrap, whereas next + length might
  // where size_t has 32 bits.
  if (length > data.size() - next) return std::nullopt;
  return std::make_pair(next, length);
}

}  // namespace

std::string gnutlsErrorText(const char* call, int rc) {
  return std::string(call) + ": " + gnutls_strerror(rc);
}

Result<gnutls_certificate_credentials_t> sharedClientCredentials() {
  // Sessions of other tasks may still use the credentials while the process exits.
  static KeptUntilExit<Result<gnutls_certificate_credentials_t>> made(
      []() -> Result<gnutls_certificate_credentials_t> {
        gnutls_certificate_credentials_t raw = nullptr;
        if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) {
          return Error(gnutlsErrorText("gnutls_certificate_allocate_credentials", rc));
        }
        return raw;
      }());
  return *made;
}

Status setServerName(gnutls_session_t session, const std::string& serverName) {
  // SNI carries host names only, so for an IP address nothing is set and that counts as success.
  if (!ipOctets(serverName).empty()) return {};
  if (int rc =
          gnutls_server_name_set(session, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
      rc < 0) {
    return Error(gnutlsErrorText("gnutls_server_name_set", rc));
  }
  return {};
}

Status verifyPeer(gnutls_session_t session, const PeerIdentity& identity) {
  if (identity.skipVerify) return {};
  unsigned count = 0;
  const gnutls_datum_t* presented = gnutls_certificate_get_peers(session, &count);
  if (presented == nullptr || count == 0) {
    return refused("the server presented no certificate");
  }
  const std::span<const gnutls_datum_t> chain(presented, count);
  // Pins only narrow the result: a matching pin doesn't rescue a chain that the trust store
  // refuses.
  if (Status trusted = verifyChain(chain, identity.serverName); !trusted.ok()) return trusted;
  if (identity.pins.empty()) return {};
  for (const gnutls_datum_t& der : chain) {
    // A certificate whose pin can't be computed is passed over, and the others may still match.
    auto pin = certificatePin({der.data, der.size});
    if (pin.ok() &&
        std::find(identity.pins.begin(), identity.pins.end(), *pin) != identity.pins.end()) {
      return {};
    }
  }
  return refused("no certificate of the chain matches the pinned certificate hashes");
}

Result<CertificatePin> certificatePin(std::span<const uint8_t> der) {
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE, signatureAlgorithm, signature }
  auto outer = derHeader(der, 0, 0x30);
  if (!outer) return Error("certificate is not a DER sequence");
  auto tbs = derHeader(der, outer->first, 0x30);
  if (!tbs) return Error("certificate holds no to-be-signed sequence");
  // The hash covers the inner sequence with its own tag and length. If both headers take 4 octets
  // and the inner contents 200, begin is 4, end is 8 + 200 = 208, and 204 octets are hashed.
  const size_t begin = outer->first;
  const size_t end = tbs->first + tbs->second;
  CertificatePin pin{};
  if (int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data() + begin, end - begin, pin.data());
      rc < 0) {
    return Error(gnutlsErrorText("gnutls_hash_fast", rc));
  }
  return pin;
}

}  // namespace tamsevo
