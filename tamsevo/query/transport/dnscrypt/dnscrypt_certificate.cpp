#include "tamsevo/query/transport/dnscrypt/dnscrypt_certificate.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "tamsevo/base/kept_until_exit.h"
#include "tamsevo/base/lock_guarded.h"
#include "tamsevo/query/message/dns_names.h"

namespace tamsevo {
namespace {

constexpr std::array<uint8_t, 4> kCertificateMagic = {'D', 'N', 'S', 'C'};
constexpr uint16_t kTypeTxt = 16;
// The signature covers everything after cert-magic, es-version, minor version and itself.
constexpr size_t kSignedOffset = 4 + 2 + 2 + 64;

uint16_t readU16(std::span<const uint8_t> octets, size_t at) {
  return static_cast<uint16_t>(octets[at] << 8 | octets[at + 1]);
}

uint32_t readU32(std::span<const uint8_t> octets, size_t at) {
  return static_cast<uint32_t>(octets[at]) << 24 | static_cast<uint32_t>(octets[at + 1]) << 16 |
         static_cast<uint32_t>(octets[at + 2]) << 8 | static_cast<uint32_t>(octets[at + 3]);
}

template <size_t N>
std::array<uint8_t, N> readArray(std::span<const uint8_t> octets, size_t at) {
  std::array<uint8_t, N> out;
  std::copy_n(octets.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

// "2021-01-01 00:00:00 UTC".
std::string utcText(uint32_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{duration<int64_t>(seconds)};
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(clock.hours().count()),
                long(clock.minutes().count()), long(clock.seconds().count()));
  return text;
}

bool supported(uint16_t esVersion) {
  return esVersion == static_cast<uint16_t>(DnsCryptEsVersion::XSalsa20Poly1305) ||
         esVersion == static_cast<uint16_t>(DnsCryptEsVersion::XChaCha20Poly1305);
}

// A signature that held: the provider's key, the signature and the octets it covers.
struct HeldSignature {
  std::vector<uint8_t> providerKey;
  std::array<uint8_t, 64> signature{};
  std::vector<uint8_t> signedPart;

  bool covers(const DnsCryptCertificate& certificate, std::span<const uint8_t> key) const {
    return std::equal(key.begin(), key.end(), providerKey.begin(), providerKey.end()) &&
           certificate.signature == signature &&
           std::equal(certificate.signedPart.begin(), certificate.signedPart.end(),
                      signedPart.begin(), signedPart.end());
  }
};

// The last signature that held in this process. Every lookup fetches the resolver's
// certificates again, and they are nearly always the very octets already checked: those are not
// verified a second time. Only signatures that held are kept, so a bad one is checked each time.
// Lookups may still check certificates while the process exits.
LockGuarded<std::optional<HeldSignature>>& lastHeldSignature() {
  static KeptUntilExit<LockGuarded<std::optional<HeldSignature>>> held;
  return *held;
}

// The Ed25519 signature over the signed part, with the provider's key.
Status checkSignature(const DnsCryptCertificate& certificate,
                      std::span<const uint8_t> providerKey) {
  if (providerKey.size() != crypto_sign_ed25519_PUBLICKEYBYTES) {
    return Error("provider public key is " + std::to_string(providerKey.size()) + " octets, not " +
                 std::to_string(crypto_sign_ed25519_PUBLICKEYBYTES));
  }
  {
    auto held = lastHeldSignature().lock();
    if (held->has_value() && (*held)->covers(certificate, providerKey)) return {};
  }
  if (Status ready = sodiumReady(); !ready.ok()) return ready;
  if (crypto_sign_ed25519_verify_detached(certificate.signature.data(),
                                          certificate.signedPart.data(),
                                          certificate.signedPart.size(), providerKey.data()) != 0) {
    return Error("bad signature");
  }
  *lastHeldSignature().lock() = HeldSignature{
      {providerKey.begin(), providerKey.end()}, certificate.signature, certificate.signedPart};
  return {};
}

// Everything but the signature: an es-version we speak, and now within the validity.
Status checkTerms(const DnsCryptCertificate& certificate, int64_t now) {
  if (!supported(certificate.esVersion)) {
    return Error("unsupported es-version " + std::to_string(certificate.esVersion));
  }
  if (now < certificate.validFrom) {
    return Error("not yet valid: valid from " + utcText(certificate.validFrom));
  }
  if (now > certificate.validUntil) {
    return Error("expired: valid until " + utcText(certificate.validUntil));
  }
  return {};
}

}  // namespace

Status sodiumReady() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = sodium_init(); });
  if (rc < 0) return Error("sodium_init: libsodium cannot be initialised");
  return {};
}

Result<DnsCryptCertificate> parseDnsCryptCertificate(std::span<const uint8_t> record) {
  if (record.size() < kDnsCryptCertificateSize) {
    return Error("not a certificate: " + std::to_string(record.size()) + " octets, fewer than " +
                 std::to_string(kDnsCryptCertificateSize));
  }
  if (!std::equal(kCertificateMagic.begin(), kCertificateMagic.end(), record.begin())) {
    return Error("not a certificate: it does not begin with \"DNSC\"");
  }
  DnsCryptCertificate certificate;
  certificate.esVersion = readU16(record, 4);
  certificate.minorVersion = readU16(record, 6);
  certificate.signature = readArray<64>(record, 8);
  certificate.resolverPublicKey = readArray<kDnsCryptKeySize>(record, 72);
  certificate.clientMagic = readArray<8>(record, 104);
  certificate.serial = readU32(record, 112);
  certificate.validFrom = readU32(record, 116);
  certificate.validUntil = readU32(record, 120);
  // Extensions, if any, are not understood but are covered by the signature.
  certificate.signedPart.assign(record.begin() + kSignedOffset, record.end());
  return certificate;
}

Status checkDnsCryptCertificate(const DnsCryptCertificate& certificate,
                                std::span<const uint8_t> providerKey, int64_t now) {
  if (Status signature = checkSignature(certificate, providerKey); !signature.ok()) {
    return signature;
  }
  return checkTerms(certificate, now);
}

Result<DnsCryptCertificate> chooseDnsCryptCertificate(
    const std::vector<std::vector<uint8_t>>& records, std::span<const uint8_t> providerKey,
    int64_t now) {
  if (records.empty()) return Error("no certificate: the reply holds no TXT record");
  // Signatures cost the most: they are checked only for the certificates whose other terms
  // hold, highest serial first, until one holds too. A resolver's usual set thus costs one.
  std::vector<DnsCryptCertificate> candidates;
  for (const std::vector<uint8_t>& record : records) {
    auto certificate = parseDnsCryptCertificate(record);
    if (certificate.ok() && checkTerms(*certificate, now).ok()) {
      candidates.push_back(std::move(*certificate));
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.serial > b.serial; });
  for (DnsCryptCertificate& certificate : candidates) {
    if (checkSignature(certificate, providerKey).ok()) return std::move(certificate);
  }

  // None is usable: each record's first fault, the signature checked first.
  std::string refusals;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string label = "record " + std::to_string(i + 1);
    auto certificate = parseDnsCryptCertificate(records[i]);
    Status usable = certificate.ok() ? checkDnsCryptCertificate(*certificate, providerKey, now)
                                     : Status(certificate.error());
    if (!refusals.empty()) refusals += "; ";
    refusals += label;
    if (certificate.ok()) refusals += " (serial " + std::to_string(certificate->serial) + ")";
    refusals += ": " + usable.error().message();
  }
  return Error("no usable certificate: " + refusals);
}

std::vector<std::vector<uint8_t>> txtRecords(const dns::Message& reply) {
  std::vector<std::vector<uint8_t>> records;
  for (const dns::Record& record : reply.Answer) {
    if (record.Hdr.Rrtype != kTypeTxt) continue;
    std::vector<uint8_t> joined;
    if (!record.Fields.empty()) {
      if (const auto* strings = std::get_if<std::vector<std::string>>(&record.Fields.front())) {
        for (const std::string& text : *strings) {
          std::vector<uint8_t> octets = dns::characterStringOctets(text);
          joined.insert(joined.end(), octets.begin(), octets.end());
        }
      }
    }
    records.push_back(std::move(joined));
  }
  return records;
}

}  // namespace tamsevo
