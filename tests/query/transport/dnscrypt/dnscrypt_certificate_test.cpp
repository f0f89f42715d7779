// DNSCrypt certificates: reading, checking against the provider key and the clock, choosing the
// highest serial, and the TXT records they come in.
#include "tamsevo/query/transport/dnscrypt/dnscrypt_certificate.h"

#include <gtest/gtest.h>

#include "tests/query/transport/dnscrypt/dnscrypt_test_server.h"
#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {
namespace {

using testing::CertificateTerms;
using testing::ProviderKeys;
using testing::ServedCertificate;

constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

CertificateTerms terms(uint16_t esVersion, uint32_t serial, int64_t from = kNow - 10,
                       int64_t until = kNow + 10) {
  CertificateTerms out;
  out.esVersion = esVersion;
  out.serial = serial;
  out.validFrom = from;
  out.validUntil = until;
  return out;
}

CertificateTerms spoiled(CertificateTerms base, bool signedByOther, bool badMagic = false) {
  base.signedByOther = signedByOther;
  base.badMagic = badMagic;
  return base;
}

struct CheckCase {
  const char* name;
  CertificateTerms terms;
  std::string error;  // empty: usable
};

TEST(DnsCryptCertificateTest, ChecksSignatureVersionAndValidity) {
  const ProviderKeys provider = ProviderKeys::make();
  CertificateTerms withExtensions = terms(1, 4);
  withExtensions.extensions = 16;
  const CheckCase cases[] = {
      {"es-version 1", terms(1, 1), ""},
      {"es-version 2", terms(2, 1), ""},
      {"extensions are signed too", withExtensions, ""},
      {"valid from this very second", terms(1, 1, kNow, kNow + 1), ""},
      {"valid until this very second", terms(1, 1, kNow - 1, kNow), ""},
      {"expired", terms(1, 1, kNow - 10, kNow - 1), "expired: valid until 2023-11-14 22:13:19 UTC"},
      {"not yet valid", terms(1, 1, kNow + 1, kNow + 10),
       "not yet valid: valid from 2023-11-14 22:13:21 UTC"},
      {"signed with another key", spoiled(terms(1, 1), true), "bad signature"},
      {"unknown es-version", terms(3, 1), "unsupported es-version 3"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServedCertificate served = ServedCertificate::make(c.terms, provider);
    auto certificate = parseDnsCryptCertificate(served.octets);
    ASSERT_TRUE(certificate.ok()) << certificate.error().message();
    EXPECT_EQ(certificate->esVersion, c.terms.esVersion);
    EXPECT_EQ(certificate->serial, c.terms.serial);
    EXPECT_EQ(certificate->resolverPublicKey, served.resolverPublicKey);
    EXPECT_EQ(certificate->clientMagic, served.clientMagic);
    Status checked = checkDnsCryptCertificate(*certificate, provider.publicKey, kNow);
    EXPECT_EQ(checked.ok() ? "" : checked.error().message(), c.error);
  }
}

TEST(DnsCryptCertificateTest, RecordsThatAreNoCertificatesOrWereAltered) {
  const ProviderKeys provider = ProviderKeys::make();
  std::vector<uint8_t> good = ServedCertificate::make(terms(1, 7), provider).octets;
  std::vector<uint8_t> shortRecord(good.begin(), good.end() - 1);
  auto wrongMagic = ServedCertificate::make(spoiled(terms(1, 7), false, true), provider).octets;
  std::vector<uint8_t> otherSerial = good;
  otherSerial[115] ^= 1;  // the serial's last octet, covered by the signature

  auto tooShort = parseDnsCryptCertificate(shortRecord);
  ASSERT_FALSE(tooShort.ok());
  EXPECT_EQ(tooShort.error().message(), "not a certificate: 123 octets, fewer than 124");
  auto notDnsc = parseDnsCryptCertificate(wrongMagic);
  ASSERT_FALSE(notDnsc.ok());
  EXPECT_EQ(notDnsc.error().message(), "not a certificate: it does not begin with \"DNSC\"");
  auto altered = parseDnsCryptCertificate(otherSerial);
  ASSERT_TRUE(altered.ok());
  EXPECT_EQ(altered->serial, 6u);
  Status checked = checkDnsCryptCertificate(*altered, provider.publicKey, kNow);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "bad signature");
}

TEST(DnsCryptCertificateTest, ASignatureThatHeldVouchesForTheSameOctetsAndKeyOnly) {
  // Each lookup fetches the certificate again, and a signature that held is not verified a
  // second time: a copy that differs in any signed octet, in the signature, or a different
  // provider key must still be checked, and refused.
  const ProviderKeys provider = ProviderKeys::make();
  const ProviderKeys other = ProviderKeys::make();
  auto good = parseDnsCryptCertificate(ServedCertificate::make(terms(2, 9), provider).octets);
  ASSERT_TRUE(good.ok());
  DnsCryptCertificate otherSigned = *good;
  otherSigned.signedPart.back() ^= 1;
  DnsCryptCertificate otherSignature = *good;
  otherSignature.signature[10] ^= 1;

  struct {
    const char* name;
    const DnsCryptCertificate& certificate;
    std::span<const uint8_t> key;
    std::string error;
  } const cases[] = {
      {"first check", *good, provider.publicKey, ""},
      {"the same octets again", *good, provider.publicKey, ""},
      {"one signed octet changed", otherSigned, provider.publicKey, "bad signature"},
      {"the signature changed", otherSignature, provider.publicKey, "bad signature"},
      {"another provider key", *good, other.publicKey, "bad signature"},
      {"the held one still holds", *good, provider.publicKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = checkDnsCryptCertificate(c.certificate, c.key, kNow);
    EXPECT_EQ(checked.ok() ? "" : checked.error().message(), c.error);
  }
}

struct ChoiceCase {
  const char* name;
  std::vector<CertificateTerms> specs;
  uint32_t serial;    // of the chosen one, when error is empty
  std::string error;  // empty: a certificate is chosen
};

TEST(DnsCryptCertificateTest, ChoosesTheHighestUsableSerial) {
  const ProviderKeys provider = ProviderKeys::make();
  const ChoiceCase cases[] = {
      {"highest serial of any es-version", {terms(1, 5), terms(2, 9), terms(1, 7)}, 9, ""},
      {"unusable ones are passed over",
       {terms(1, 9, kNow - 10, kNow - 1), spoiled(terms(2, 8), true), terms(3, 7), terms(1, 3)},
       3,
       ""},
      {"none usable",
       {terms(1, 9, kNow - 10, kNow - 1), spoiled(terms(1, 2), true),
        spoiled(terms(1, 1), false, true)},
       0,
       "no usable certificate: record 1 (serial 9): expired: valid until 2023-11-14 22:13:19 UTC; "
       "record 2 (serial 2): bad signature; record 3: not a certificate: it does not begin with "
       "\"DNSC\""},
      {"no record at all", {}, 0, "no certificate: the reply holds no TXT record"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> records;
    for (const CertificateTerms& s : c.specs) {
      records.push_back(ServedCertificate::make(s, provider).octets);
    }
    auto chosen = chooseDnsCryptCertificate(records, provider.publicKey, kNow);
    if (!c.error.empty()) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(chosen.ok()) << chosen.error().message();
    EXPECT_EQ(chosen->serial, c.serial);
  }
}

// A reply whose TXT records hold every octet value, split over several character-strings, and
// an A record between them: the records come back joined, octet for octet, A left out.
TEST(DnsCryptCertificateTest, TxtRecordsComeBackOctetForOctet) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> header = {0x12, 0x34, 0x84, 0x00, 0, 1, 0, 3, 0, 0, 0, 0};
  std::vector<uint8_t> wire = header;
  const std::vector<uint8_t> question = {1, 'p', 0, 0, 16, 0, 1};
  wire.insert(wire.end(), question.begin(), question.end());
  auto record = [&](uint16_t type, const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> fixed = {0xc0,
                                        0x0c,
                                        0,
                                        static_cast<uint8_t>(type),
                                        0,
                                        1,
                                        0,
                                        0,
                                        0,
                                        60,
                                        static_cast<uint8_t>(data.size() >> 8),
                                        static_cast<uint8_t>(data.size())};
    wire.insert(wire.end(), fixed.begin(), fixed.end());
    wire.insert(wire.end(), data.begin(), data.end());
  };
  std::vector<uint8_t> strings;  // 128 + 128 octets, then an empty string
  for (size_t at = 0; at < all.size(); at += 128) {
    strings.push_back(128);
    strings.insert(strings.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                   all.begin() + static_cast<std::ptrdiff_t>(at + 128));
  }
  strings.push_back(0);
  record(16, strings);
  record(1, {192, 0, 2, 1});
  record(16, {3, '\\', '"', '.'});

  auto reply = dns::unpack(wire);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  const std::vector<std::vector<uint8_t>> expected = {all, {'\\', '"', '.'}};
  EXPECT_EQ(txtRecords(*reply), expected);
}

}  // namespace
}  // namespace tamsevo
