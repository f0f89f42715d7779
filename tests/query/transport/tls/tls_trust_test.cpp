// The pin of a certificate: SHA-256 over exactly its to-be-signed part, and DER that holds none.
#include "tamsevo/query/transport/tls/tls_trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsevo {
namespace {

// Takes two digits per octet, so "3082" gives 0x30, 0x82. The bound i + 1 leaves out an unpaired
// last digit.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes the high half first and keeps leading zeros, so 0x0a becomes "0a" and the text can be
// compared with the constant digit by digit, in lower case.
std::string toHex(const CertificatePin& pin) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t octet : pin) {
    out += digits[octet >> 4];
    out += digits[octet & 0xf];
  }
  return out;
}

// ISRG Root X2 in DER, from Debian's ca-certificates. Its to-be-signed part is the 421 octets
// from offset 4; the expected pin is `dd bs=1 skip=4 count=421 | sha256sum` of the file.
const std::string kIsrgRootX2 =
    "3082021b308201a1a003020102021041d29dd172eaeea780c12c6ce92f8752300a06082a8648ce3d04030330"
    "4f310b300906035504061302555331293027060355040a1320496e7465726e65742053656375726974792052"
    "657365617263682047726f7570311530130603550403130c4953524720526f6f74205832301e170d32303039"
    "30343030303030305a170d3430303931373136303030305a304f310b30090603550406130255533129302706"
    "0355040a1320496e7465726e65742053656375726974792052657365617263682047726f7570311530130603"
    "550403130c4953524720526f6f742058323076301006072a8648ce3d020106052b8104002203620004cd9bd5"
    "9f80830aec094af3164a3e5ccf77acde67050d1d07b6dc16fb5a8b14dbe27160c4ba459511898eea06dff72a"
    "161ca4b9c5c532e003e01e8218388bd745d80a6a6ee60077fb02517d22d80a6e9a5b77dff0fa41ec39dc75ca"
    "68070c1feaa3423040300e0603551d0f0101ff040403020106300f0603551d130101ff040530030101ff301d"
    "0603551d0e041604147c4296aede4b483bfa92f89e8ccf6d8ba9723795300a06082a8648ce3d040303036800"
    "306502307b794e465084c24487461b4570ff5899def4fda4d255a6202d74d634bc41a3505f012756b4be2775"
    "06af122e75988dfc0231008bf5776cd4c865aae00b2cee149d2737a4f953a551e42983d7f890315b429f0af5"
    "feae0068e78c490fb66f5b5b15f2e7";
const char kIsrgRootX2Pin[] = "4f6979e0ef5c5ded093e855812f9a101520aaf7a64ef480e8d300a4c76ff48eb";

// The file is 543 octets: a 4-octet outer header, the 421 hashed ones, then the signature's
// algorithm and value. Hashing any of the rest as well would change the pin.
TEST(CertificatePinTest, HashesTheToBeSignedPartOnly) {
  auto pin = certificatePin(fromHex(kIsrgRootX2));
  ASSERT_TRUE(pin.ok()) << pin.error().message();
  EXPECT_EQ(toHex(*pin), kIsrgRootX2Pin);
}

TEST(CertificatePinTest, RefusesWhatHoldsNoToBeSignedSequence) {
  const std::vector<uint8_t> der = fromHex(kIsrgRootX2);
  struct Case {
    const char* name;
    std::vector<uint8_t> der;
  };
  // The second and last rows are well-formed DER, so only the type of an element can refuse them.
  // The cut row keeps 200 octets while its inner header promises 417 of content. In the length
  // row, 0x85 announces five length octets, which spell 2^32, more than 32 bits hold.
  const Case cases[] = {
      {"empty", {}},
      {"not a sequence", {0x04, 0x01, 0x00}},
      {"cut inside the to-be-signed part", {der.begin(), der.begin() + 200}},
      {"length of length too big", {0x30, 0x85, 1, 0, 0, 0, 0}},
      {"inner element not a sequence", {0x30, 0x03, 0x02, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(certificatePin(c.der).ok());
  }
}

}  // namespace
}  // namespace tamsevo
