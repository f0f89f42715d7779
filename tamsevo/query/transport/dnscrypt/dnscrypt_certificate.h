// DNSCrypt v2 resolver certificates: reading one from a TXT record, checking it against the
// provider's public key and the clock, and choosing the one to use among those a resolver serves.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {

// The encryption systems a certificate may name (its es-version).
enum class DnsCryptEsVersion : uint16_t {
  XSalsa20Poly1305 = 1,   // X25519, XSalsa20 and Poly1305 (NaCl's crypto_box)
  XChaCha20Poly1305 = 2,  // X25519, XChaCha20 and Poly1305
};

// The octets of a certificate without extensions; shorter records are not certificates.
inline constexpr size_t kDnsCryptCertificateSize = 124;
// Provider public keys (Ed25519) and resolver public keys (X25519) are both this long.
inline constexpr size_t kDnsCryptKeySize = 32;

// One certificate as it stands in a TXT record (DNSCrypt v2, section 12).
struct DnsCryptCertificate {
  uint16_t esVersion = 0;  // 1 or 2 when supported; any value as read
  uint16_t minorVersion = 0;
  std::array<uint8_t, 64> signature{};
  std::array<uint8_t, kDnsCryptKeySize> resolverPublicKey{};
  std::array<uint8_t, 8> clientMagic{};
  uint32_t serial = 0;
  uint32_t validFrom = 0;           // ts-start, Unix seconds
  uint32_t validUntil = 0;          // ts-end, Unix seconds, inclusive
  std::vector<uint8_t> signedPart;  // octets 72 to the end: what the signature covers
};

// Reads a certificate from the joined strings of one TXT record. Fails, naming why, for a record
// shorter than 124 octets or one that does not begin with the magic "DNSC".
Result<DnsCryptCertificate> parseDnsCryptCertificate(std::span<const uint8_t> record);

// Whether the certificate can be used at `now` (Unix seconds) with the provider's public key:
// its Ed25519 signature holds, its es-version is one we speak, and now lies within its validity.
// The error names the first of these that fails.
Status checkDnsCryptCertificate(const DnsCryptCertificate& certificate,
                                std::span<const uint8_t> providerKey, int64_t now);

// Of the TXT records, the usable certificate with the highest serial. When none is usable the
// error names each record and why it was refused ("no usable certificate: ..."), or says that
// there was no record at all.
Result<DnsCryptCertificate> chooseDnsCryptCertificate(
    const std::vector<std::vector<uint8_t>>& records, std::span<const uint8_t> providerKey,
    int64_t now);

// Makes libsodium ready for use; once per process, later calls give the first outcome.
Status sodiumReady();

// The joined strings of every TXT record in the reply's answer section, in reply order.
std::vector<std::vector<uint8_t>> txtRecords(const dns::Message& reply);

}  // namespace tamsevo
