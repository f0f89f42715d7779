// The resolver side of DNSCrypt for the tests, written straight on libsodium apart from the
// client's code: certificates signed with a provider key, queries opened and replies sealed, and
// a scripted DNSCrypt resolver on a loopback port (UDP and TCP) with the faults no real server
// shows on demand.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tamsevo::testing {

// An Ed25519 key pair of a DNSCrypt provider.
struct ProviderKeys {
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> secretKey{};
  static ProviderKeys make();
};

// What one certificate of the test resolver says, and how it is spoiled.
struct CertificateTerms {
  uint16_t esVersion = 1;
  uint32_t serial = 1;
  int64_t validFrom = 0;       // Unix seconds; 0: an hour ago
  int64_t validUntil = 0;      // Unix seconds; 0: in an hour
  bool signedByOther = false;  // signed with a key other than the provider's
  bool badMagic = false;       // begins with "DNSX"
  size_t extensions = 0;       // octets of extensions after ts-end, covered by the signature
};

// One certificate with the resolver's X25519 key pair behind it.
struct ServedCertificate {
  CertificateTerms terms;
  std::array<uint8_t, 32> resolverPublicKey{};
  std::array<uint8_t, 32> resolverSecretKey{};
  std::array<uint8_t, 8> clientMagic{};
  std::vector<uint8_t> octets;  // as the TXT record carries it

  static ServedCertificate make(const CertificateTerms& terms, const ProviderKeys& provider);
};

// A query as the resolver opened it.
struct OpenedQuery {
  size_t certificate = 0;  // index of the certificate whose client magic it carried
  std::array<uint8_t, 32> clientPublicKey{};
  std::array<uint8_t, 12> clientNonce{};
  std::vector<uint8_t> message;  // the DNS query, padding removed
  size_t paddedLength = 0;       // the query with its padding
};

// Opens a query sealed for one of the certificates; nullopt when it does not open or its
// padding is not 0x80 followed by zeros.
std::optional<OpenedQuery> openQuery(std::span<const uint8_t> packet,
                                     const std::vector<ServedCertificate>& certificates);

// Seals a reply to an opened query: resolver magic, the client's nonce half and a random one,
// then the box of the padded reply.
std::vector<uint8_t> sealReply(std::span<const uint8_t> reply, const OpenedQuery& query,
                               const ServedCertificate& certificate);

// A DNSCrypt resolver on 127.0.0.1, UDP and TCP on one port. TXT queries for its provider name
// get the certificates unencrypted; sealed A queries get one answer, 192.0.2.1, unless the
// script says otherwise.
class ScriptedDnsCryptResolver {
 public:
  enum class Script {
    Answer,               // every sealed query answered
    TruncateOverUdp,      // sealed replies over UDP carry TC and no answer; TCP answers
    CertificatesOverTcp,  // the certificate reply over UDP carries TC and no record
    WrongMagic,           // replies begin with other octets than the resolver magic
    OtherNonce,           // replies carry another client nonce half
    StrayThenAnswer,      // a reply with another nonce half, then the right one
    OtherId,              // the reply inside carries another message ID
    Silent,               // sealed queries get nothing (certificates are still served)
  };

  // What the resolver received, in order.
  struct Received {
    std::string transport;  // "udp" or "tcp"
    bool certificateQuery = false;
    std::optional<OpenedQuery> opened;  // for a sealed query that opened
  };

  ScriptedDnsCryptResolver(Script script, std::vector<CertificateTerms> certificates,
                           const ProviderKeys& provider);
  ~ScriptedDnsCryptResolver();

  uint16_t port() const { return port_; }
  const std::vector<ServedCertificate>& certificates() const { return certificates_; }
  std::vector<Received> received() const;

  static constexpr const char* kProviderName = "2.dnscrypt-cert.example.test";
  static constexpr std::array<uint8_t, 4> kAnswer = {192, 0, 2, 1};

 private:
  void serve();
  // The replies, in order, to one received message.
  std::vector<std::vector<uint8_t>> reply(const std::string& transport,
                                          std::span<const uint8_t> packet);
  void serveTcp(int fd);

  Script script_;
  std::vector<ServedCertificate> certificates_;
  int udp_ = -1;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Received> received_;  // guarded by mutex_
  std::thread thread_;
};

// The stamp of the scripted resolver: its port, the provider's public key and provider name.
std::string dnsCryptStamp(uint16_t port, std::span<const uint8_t> providerKey,
                          const std::string& providerName);

}  // namespace tamsevo::testing
