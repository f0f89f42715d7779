// DNSCrypt sessions against the resolver side of the tests (libsodium called directly): sealed
// queries open there with their padding, sealed replies open here, foreign ones do not.
#include "tamsevo/query/transport/dnscrypt/dnscrypt_cipher.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/query/transport/dnscrypt/dnscrypt_test_server.h"

namespace tamsevo {
namespace {

using testing::CertificateTerms;
using testing::OpenedQuery;
using testing::ProviderKeys;
using testing::ServedCertificate;

// Pairs the cipher under test with the certificate it was made from. served keeps the resolver's
// secret key, which openQuery and sealReply need to act as the other end.
struct Session {
  ServedCertificate served;
  DnsCryptCipher cipher;
};

// The certificate travels as octets through the client's own parser, so the cipher gets its key,
// client magic and es-version as it would from a TXT record. The checks are EXPECT_ because
// ASSERT_ needs a function returning void.
Session session(uint16_t esVersion) {
  CertificateTerms terms;
  terms.esVersion = esVersion;
  ServedCertificate served = ServedCertificate::make(terms, ProviderKeys::make());
  auto certificate = parseDnsCryptCertificate(served.octets);
  EXPECT_TRUE(certificate.ok());
  auto cipher = DnsCryptCipher::make(*certificate);
  EXPECT_TRUE(cipher.ok()) << cipher.error().message();
  return {std::move(served), std::move(*cipher)};
}

// Consecutive values from first, wrapping after 255, so a lost or moved octet shows up in a
// comparison: octets(300, 1) runs from 1 to 255 and then from 0 to 44.
std::vector<uint8_t> octets(size_t length, uint8_t first) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

TEST(DnsCryptCipherTest, QueriesAndRepliesRoundTripForBothEsVersions) {
  for (uint16_t esVersion : {1, 2}) {
    SCOPED_TRACE(esVersion);
    Session s = session(esVersion);
    const std::vector<uint8_t> query = octets(45, 7);
    DnsCryptSealedQuery sealed = s.cipher.seal(query, 256);
    // Client magic 8, client public key 32, nonce half 12, MAC 16 and the query padded to 256 make
    // 324 octets.
    ASSERT_EQ(sealed.packet.size(), 8 + 32 + 12 + 16 + 256u);

    auto opened = testing::openQuery(sealed.packet, {s.served});
    ASSERT_TRUE(opened.has_value()) << "the resolver cannot open the query";
    EXPECT_EQ(opened->message, query);
    EXPECT_EQ(opened->paddedLength, 256u);
    EXPECT_EQ(opened->clientNonce, sealed.nonce);
    EXPECT_EQ(opened->clientPublicKey, s.cipher.publicKey());

    // sealReply pads these 300 octets to 320, so the comparison below also shows that open takes
    // the padding off.
    const std::vector<uint8_t> reply = octets(300, 1);
    auto back = s.cipher.open(testing::sealReply(reply, *opened, s.served), sealed.nonce);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, reply);
  }
}

TEST(DnsCryptCipherTest, OneResolverKeyUnderBothEsVersionsInTurn) {
  // A run derives the shared key once per resolver key; the two es-versions derive different
  // keys from the same pair, so changing the version in between must not reuse the other's.
  ServedCertificate served = ServedCertificate::make(CertificateTerms{}, ProviderKeys::make());
  auto certificate = parseDnsCryptCertificate(served.octets);
  ASSERT_TRUE(certificate.ok());
  // The order covers a change from 1 to 2, a repeat of 2 and a change back to 1.
  for (uint16_t esVersion : {1, 2, 2, 1}) {
    SCOPED_TRACE(esVersion);
    // Both sides must change together: the client derives its key from the parsed certificate,
    // openQuery from served.terms. The key pair and the client magic stay the same.
    certificate->esVersion = esVersion;
    served.terms.esVersion = esVersion;
    auto cipher = DnsCryptCipher::make(*certificate);
    ASSERT_TRUE(cipher.ok()) << cipher.error().message();
    const std::vector<uint8_t> query = octets(30, 3);
    DnsCryptSealedQuery sealed = cipher->seal(query, 256);
    auto opened = testing::openQuery(sealed.packet, {served});
    ASSERT_TRUE(opened.has_value()) << "the resolver cannot open the query";
    EXPECT_EQ(opened->message, query);
  }
}

TEST(DnsCryptCipherTest, RepliesThatAreNotOursDoNotOpen) {
  Session s = session(2);
  DnsCryptSealedQuery sealed = s.cipher.seal(octets(30, 0), 256);
  auto opened = testing::openQuery(sealed.packet, {s.served});
  ASSERT_TRUE(opened.has_value());
  const std::vector<uint8_t> good = testing::sealReply(octets(40, 0), *opened, s.served);

  // A reply holds the magic in octets 0 to 7, the client's nonce half in 8 to 19, the resolver's
  // half in 20 to 31 and then the box. Each altered copy differs from good in one bit.
  std::vector<uint8_t> wrongMagic = good;
  wrongMagic[7] ^= 1;
  std::vector<uint8_t> otherNonce = good;
  otherNonce[8 + 11] ^= 1;  // the client's half
  std::vector<uint8_t> resolverHalf = good;
  resolverHalf[8 + 12] ^= 1;  // the resolver's half: covered by the box
  std::vector<uint8_t> tampered = good;
  tampered.back() ^= 1;
  // The expected texts tell which check refused the packet. The short one has 8 + 24 + 16 = 48
  // octets: magic, nonce and room for a MAC, with no padded reply behind it.
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    const char* error;
  } cases[] = {
      {"wrong magic", wrongMagic, "reply without the resolver magic"},
      {"another nonce", otherNonce, "reply to another query (its nonce is not ours)"},
      {"resolver nonce altered", resolverHalf, "reply that does not open with the shared key"},
      {"box altered", tampered, "reply that does not open with the shared key"},
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 48),
       "reply of 48 octets is too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = s.cipher.open(c.packet, sealed.nonce);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().message(), c.error);
  }
  // The untouched reply still opens after the refusals, so those came from the altered octets and
  // left the cipher usable.
  EXPECT_TRUE(s.cipher.open(good, sealed.nonce).ok());
}

// Sessions share the process's client key pair, so no two of them may ever use one nonce half.
TEST(DnsCryptCipherTest, EveryQueryOfEverySessionHasItsOwnNonce) {
  Session first = session(1);
  Session second = session(2);
  EXPECT_EQ(first.cipher.publicKey(), second.cipher.publicKey());
  // A set drops duplicates, so 2 times 1000 insertions leave 2000 entries only if no nonce repeats
  // within a session or across the two.
  std::set<DnsCryptClientNonce> seen;
  for (int i = 0; i < 1000; ++i) {
    seen.insert(first.cipher.seal(octets(20, 0), 256).nonce);
    seen.insert(second.cipher.seal(octets(20, 0), 256).nonce);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(DnsCryptCipherTest, UdpPaddingReachesTheMinimumInWholeBlocks) {
  // At least one octet of padding is needed for the 0x80 marker. So 255 octets still fit in 256,
  // but 256 octets need 257 and go up to 320. A minimum of 320 lifts 300 no further, since 301
  // rounds to 320 as well.
  const struct {
    size_t query, minimum, padded;
  } cases[] = {
      {40, 256, 256},  {255, 256, 256}, {256, 256, 320},
      {300, 320, 320}, {319, 256, 320}, {320, 256, 384},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnsCryptUdpPaddedLength(c.query, c.minimum), c.padded)
        << c.query << " octets, minimum " << c.minimum;
  }
}

TEST(DnsCryptCipherTest, TcpPaddingIsRandomWithinItsBounds) {
  // 63 and 64 sit on either side of a block boundary: the shortest result is 64 for the first and
  // 128 for the second.
  for (size_t query : {40, 63, 64, 200, 500}) {
    SCOPED_TRACE(query);
    std::set<size_t> lengths;
    for (int draw = 0; draw < 200; ++draw) {
      size_t padded = dnsCryptTcpPaddedLength(query);
      ASSERT_EQ(padded % 64, 0u) << padded;
      // The subtraction is unsigned, so a padded length below the query's would wrap to a huge
      // value and fail the upper bound.
      ASSERT_GE(padded - query, 1u);
      ASSERT_LE(padded - query, 256u);
      lengths.insert(padded);
    }
    // Four multiples of 64 lie within the bounds for a given query, for 40 octets 64, 128, 192 and
    // 256, so 200 random draws practically never agree.
    EXPECT_GT(lengths.size(), 1u) << "the padding length never varies";
  }
}

}  // namespace
}  // namespace tamsevo
