#include "tamsevo/query/transport/dnscrypt/dnscrypt_cipher.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "tamsevo/base/kept_until_exit.h"
#include "tamsevo/base/lock_guarded.h"

namespace tamsevo {
namespace {

// The octets a reply begins with.
constexpr std::array<uint8_t, 8> kResolverMagic = {0x72, 0x36, 0x66, 0x6e, 0x76, 0x57, 0x6a, 0x38};

constexpr size_t kNonceSize = crypto_box_curve25519xsalsa20poly1305_NONCEBYTES;  // 24 for both
constexpr size_t kMacSize = crypto_box_curve25519xsalsa20poly1305_MACBYTES;      // 16 for both
constexpr uint8_t kPaddingStart = 0x80;
constexpr size_t kMaxTcpPadding = 256;

static_assert(crypto_box_curve25519xchacha20poly1305_NONCEBYTES == kNonceSize);
static_assert(crypto_box_curve25519xchacha20poly1305_MACBYTES == kMacSize);
static_assert(crypto_box_curve25519xsalsa20poly1305_BEFORENMBYTES == kDnsCryptKeySize);
static_assert(crypto_box_curve25519xchacha20poly1305_BEFORENMBYTES == kDnsCryptKeySize);
static_assert(crypto_box_PUBLICKEYBYTES == kDnsCryptKeySize);
static_assert(kDnsCryptMaxQueryLength % kDnsCryptBlock == 0);

size_t roundUpToBlock(size_t length) {
  return (length + kDnsCryptBlock - 1) / kDnsCryptBlock * kDnsCryptBlock;
}

// The client's short-term key pair, made at the first session of the process and kept for the
// whole run: every session derives its shared key from it and its certificate's resolver key,
// so a lookup costs one X25519 operation. Kept until the process ends, and never wiped:
// sessions of other tasks may be using it while the process ends.
struct ClientKeyPair {
  // X25519 key pairs are the same for both systems; only the shared key's derivation differs.
  ClientKeyPair() {
    crypto_box_curve25519xsalsa20poly1305_keypair(publicKey.data(), secretKey.data());
  }
  std::array<uint8_t, kDnsCryptKeySize> publicKey{};
  std::array<uint8_t, kDnsCryptKeySize> secretKey{};
};

const ClientKeyPair& clientKeyPair() {
  static KeptUntilExit<ClientKeyPair> pair;
  return *pair;
}

// A nonce half never given before in this process, whose sessions all share the client key
// pair: a random prefix drawn once, then a counter that starts at random.
DnsCryptClientNonce freshNonce() {
  static const uint32_t prefix = randombytes_random();
  static std::atomic<uint64_t> counter{uint64_t{randombytes_random()} << 32 | randombytes_random()};
  const uint64_t count = counter.fetch_add(1, std::memory_order_relaxed);
  DnsCryptClientNonce nonce{};
  for (size_t i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(prefix >> (24 - 8 * i));
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(count >> (56 - 8 * i));
  return nonce;
}

// The shared key last derived in this process, with what it was derived from (the client key
// pair is the process's one). The lookups of a run meet the same resolver key again and again,
// so a run costs one X25519 operation per resolver key rather than one per lookup. Kept, like
// the key pair it comes from, until the process ends.
struct DerivedKey {
  DnsCryptEsVersion esVersion{};
  std::array<uint8_t, kDnsCryptKeySize> resolverKey{};
  std::array<uint8_t, kDnsCryptKeySize> sharedKey{};
};
LockGuarded<std::optional<DerivedKey>>& lastDerivedKey() {
  static KeptUntilExit<LockGuarded<std::optional<DerivedKey>>> last;
  return *last;
}

// The shared key of the client key pair and the resolver key for the es-version; fails when
// the resolver key is not usable for X25519.
Result<std::array<uint8_t, kDnsCryptKeySize>> sharedKeyFor(
    DnsCryptEsVersion esVersion, const std::array<uint8_t, kDnsCryptKeySize>& resolverKey) {
  {
    auto last = lastDerivedKey().lock();
    if (last->has_value() && (*last)->esVersion == esVersion &&
        (*last)->resolverKey == resolverKey) {
      return (*last)->sharedKey;
    }
  }
  const ClientKeyPair& keys = clientKeyPair();
  DerivedKey derived{esVersion, resolverKey, {}};
  int rc = esVersion == DnsCryptEsVersion::XSalsa20Poly1305
               ? crypto_box_curve25519xsalsa20poly1305_beforenm(
                     derived.sharedKey.data(), resolverKey.data(), keys.secretKey.data())
               : crypto_box_curve25519xchacha20poly1305_beforenm(
                     derived.sharedKey.data(), resolverKey.data(), keys.secretKey.data());
  if (rc != 0) return Error("the certificate's resolver public key is not usable for X25519");
  *lastDerivedKey().lock() = derived;
  return derived.sharedKey;
}

}  // namespace

Result<DnsCryptCipher> DnsCryptCipher::make(const DnsCryptCertificate& certificate) {
  if (Status ready = sodiumReady(); !ready.ok()) return ready.error();
  DnsCryptCipher cipher;
  switch (certificate.esVersion) {
    case static_cast<uint16_t>(DnsCryptEsVersion::XSalsa20Poly1305):
    case static_cast<uint16_t>(DnsCryptEsVersion::XChaCha20Poly1305):
      cipher.esVersion_ = static_cast<DnsCryptEsVersion>(certificate.esVersion);
      break;
    default:
      return Error("unsupported es-version " + std::to_string(certificate.esVersion));
  }
  cipher.serial_ = certificate.serial;
  cipher.clientMagic_ = certificate.clientMagic;
  cipher.publicKey_ = clientKeyPair().publicKey;
  auto shared = sharedKeyFor(cipher.esVersion_, certificate.resolverPublicKey);
  if (!shared.ok()) return shared.error();
  cipher.sharedKey_ = *shared;
  return cipher;
}

DnsCryptCipher::DnsCryptCipher(DnsCryptCipher&& other) noexcept
    : esVersion_(other.esVersion_),
      serial_(other.serial_),
      clientMagic_(other.clientMagic_),
      publicKey_(other.publicKey_),
      sharedKey_(other.sharedKey_) {
  sodium_memzero(other.sharedKey_.data(), other.sharedKey_.size());
}

DnsCryptCipher::~DnsCryptCipher() {
  sodium_memzero(sharedKey_.data(), sharedKey_.size());
}

DnsCryptSealedQuery DnsCryptCipher::seal(std::span<const uint8_t> query,
                                         size_t paddedLength) const {
  DnsCryptSealedQuery sealed;
  sealed.nonce = freshNonce();
  std::array<uint8_t, kNonceSize> nonce{};  // the client's half, then zeros
  std::copy(sealed.nonce.begin(), sealed.nonce.end(), nonce.begin());

  std::vector<uint8_t> padded(std::max(paddedLength, query.size() + 1), 0);
  std::copy(query.begin(), query.end(), padded.begin());
  padded[query.size()] = kPaddingStart;

  std::vector<uint8_t>& packet = sealed.packet;
  packet.reserve(clientMagic_.size() + publicKey_.size() + sealed.nonce.size() + kMacSize +
                 padded.size());
  packet.insert(packet.end(), clientMagic_.begin(), clientMagic_.end());
  packet.insert(packet.end(), publicKey_.begin(), publicKey_.end());
  packet.insert(packet.end(), sealed.nonce.begin(), sealed.nonce.end());
  const size_t boxAt = packet.size();
  packet.resize(boxAt + kMacSize + padded.size());
  if (esVersion_ == DnsCryptEsVersion::XSalsa20Poly1305) {
    crypto_box_easy_afternm(packet.data() + boxAt, padded.data(), padded.size(), nonce.data(),
                            sharedKey_.data());
  } else {
    crypto_box_curve25519xchacha20poly1305_easy_afternm(
        packet.data() + boxAt, padded.data(), padded.size(), nonce.data(), sharedKey_.data());
  }
  return sealed;
}

Result<std::vector<uint8_t>> DnsCryptCipher::open(std::span<const uint8_t> packet,
                                                  const DnsCryptClientNonce& nonce) const {
  const size_t boxAt = kResolverMagic.size() + kNonceSize;
  if (packet.size() < boxAt + kMacSize + 1) {
    return Error("reply of " + std::to_string(packet.size()) + " octets is too short");
  }
  if (!std::equal(kResolverMagic.begin(), kResolverMagic.end(), packet.begin())) {
    return Error("reply without the resolver magic");
  }
  std::span<const uint8_t> replyNonce = packet.subspan(kResolverMagic.size(), kNonceSize);
  if (!std::equal(nonce.begin(), nonce.end(), replyNonce.begin())) {
    return Error("reply to another query (its nonce is not ours)");
  }
  std::span<const uint8_t> box = packet.subspan(boxAt);
  std::vector<uint8_t> plain(box.size() - kMacSize);
  int rc = esVersion_ == DnsCryptEsVersion::XSalsa20Poly1305
               ? crypto_box_open_easy_afternm(plain.data(), box.data(), box.size(),
                                              replyNonce.data(), sharedKey_.data())
               : crypto_box_curve25519xchacha20poly1305_open_easy_afternm(
                     plain.data(), box.data(), box.size(), replyNonce.data(), sharedKey_.data());
  if (rc != 0) return Error("reply that does not open with the shared key");
  // ISO/IEC 7816-4 padding: the message, 0x80, then zeros.
  auto last = std::find_if(plain.rbegin(), plain.rend(), [](uint8_t octet) { return octet != 0; });
  if (last == plain.rend() || *last != kPaddingStart) return Error("reply without padding");
  plain.resize(static_cast<size_t>(plain.rend() - last) - 1);
  return plain;
}

size_t dnsCryptUdpPaddedLength(size_t queryLength, size_t minQueryLength) {
  return std::max(roundUpToBlock(queryLength + 1), minQueryLength);
}

size_t dnsCryptTcpPaddedLength(size_t queryLength) {
  const size_t shortest = roundUpToBlock(queryLength + 1);
  const size_t padding = shortest - queryLength;  // 1 to 64
  const auto moreBlocks = static_cast<uint32_t>((kMaxTcpPadding - padding) / kDnsCryptBlock);
  return shortest + kDnsCryptBlock * randombytes_uniform(moreBlocks + 1);
}

}  // namespace tamsevo
