// The encryption of one DNSCrypt session: the key the client's key pair shares with the resolver
// key of the chosen certificate; seals queries and opens replies (DNSCrypt v2, sections 2 to 8
// and 11). Every primitive is libsodium's.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/dnscrypt/dnscrypt_certificate.h"

namespace tamsevo {

// A padded UDP query is at least this long at first, and always a multiple of kDnsCryptBlock.
inline constexpr size_t kDnsCryptMinQueryLength = 256;
inline constexpr size_t kDnsCryptBlock = 64;
// The longest padded UDP query: with the 68 octets around it, a packet stays within 4096.
inline constexpr size_t kDnsCryptMaxQueryLength = 4096 - 128;

// The client's half of a nonce.
using DnsCryptClientNonce = std::array<uint8_t, 12>;

// One query ready to send, and the nonce half its reply must carry.
struct DnsCryptSealedQuery {
  std::vector<uint8_t> packet;  // client magic, client public key, nonce half, box
  DnsCryptClientNonce nonce{};
};

// The keys of one session. The shared key is wiped when the session goes.
class DnsCryptCipher {
 public:
  // Derives the shared key of the client's key pair and the certificate's resolver key for the
  // certificate's encryption system, which must be a supported one. The client's short-term
  // key pair is made at the first session of the process and serves every later one.
  static Result<DnsCryptCipher> make(const DnsCryptCertificate& certificate);

  DnsCryptCipher(const DnsCryptCipher&) = delete;
  DnsCryptCipher& operator=(const DnsCryptCipher&) = delete;
  DnsCryptCipher(DnsCryptCipher&& other) noexcept;
  DnsCryptCipher& operator=(DnsCryptCipher&&) = delete;
  ~DnsCryptCipher();

  // Pads the query to paddedLength octets (0x80, then zeros; paddedLength leaves room for at
  // least the 0x80) and seals it under a nonce half never used before in this process.
  DnsCryptSealedQuery seal(std::span<const uint8_t> query, size_t paddedLength) const;

  // Opens a reply to the query sealed with `nonce` and gives the DNS message inside. Fails,
  // naming why, for a reply that does not begin with the resolver magic, carries another nonce
  // half, does not open with the shared key, or is not padded.
  Result<std::vector<uint8_t>> open(std::span<const uint8_t> packet,
                                    const DnsCryptClientNonce& nonce) const;

  // The serial of the certificate the session was made for.
  uint32_t serial() const { return serial_; }
  // The client's public key, as every query carries it.
  const std::array<uint8_t, kDnsCryptKeySize>& publicKey() const { return publicKey_; }

 private:
  DnsCryptCipher() = default;

  DnsCryptEsVersion esVersion_ = DnsCryptEsVersion::XSalsa20Poly1305;
  uint32_t serial_ = 0;
  std::array<uint8_t, 8> clientMagic_{};
  std::array<uint8_t, kDnsCryptKeySize> publicKey_{};
  std::array<uint8_t, kDnsCryptKeySize> sharedKey_{};
};

// The padded length of a query over UDP: room for the 0x80, at least minQueryLength, a multiple
// of 64.
size_t dnsCryptUdpPaddedLength(size_t queryLength, size_t minQueryLength);

// The padded length of a query over TCP: a multiple of 64 with 1 to 256 octets of padding,
// chosen at random among those.
size_t dnsCryptTcpPaddedLength(size_t queryLength);

}  // namespace tamsevo
