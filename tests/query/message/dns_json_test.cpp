// The JSON text of replies: wire bytes of every record kind to their exact JSON members, the
// string escaping, and the text read back into the reduced reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsevo/query/message/dns_json.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/message/dns_response.h"
#include "tests/query/message/hex_octets.h"

namespace tamsevo {
namespace {

// A reply (QR set, no question) whose answer section holds one record owned by the root.
std::vector<uint8_t> replyWithRecord(uint16_t type, const std::vector<uint8_t>& rdata) {
  // Twelve header octets and then the owner: id 0, flags 8000 with just the QR bit set, counts 0,
  // 1, 0, 0, and a last 00 that is the root name. The answer count must agree with the single
  // record appended below, and the fixed flags are what lets kReplyHead spell out every header
  // member in advance.
  std::vector<uint8_t> wire = hexOctets("0000 8000 0000 0001 0000 0000 00");
  // The type goes out high octet first: 257 becomes 01 01 and 32768 becomes 80 00. The cast to
  // uint8_t drops the upper bits, so the second push needs no mask.
  wire.push_back(static_cast<uint8_t>(type >> 8));
  wire.push_back(static_cast<uint8_t>(type));
  // Class 1 and a TTL of zero are the same for every row, which is why expectRendering can write
  // them as fixed text.
  for (uint8_t octet : hexOctets("0001 00000000")) wire.push_back(octet);
  // RDLENGTH is derived from the octets given, so a row with short data is still a well-formed
  // record whose data merely stops after some field, not a message cut off in the middle. The
  // length has two octets, so rdata may hold at most 65535.
  wire.push_back(static_cast<uint8_t>(rdata.size() >> 8));
  wire.push_back(static_cast<uint8_t>(rdata.size()));
  wire.insert(wire.end(), rdata.begin(), rdata.end());
  return wire;
}

// Fixed text up to the open bracket of the answer array, matching the flags 8000 of
// replyWithRecord. Member order and the absence of blanks matter, because whole strings are
// compared. A section without entries is written as null and not as [], hence Question here and Ns
// and Extra in kReplyTail.
constexpr const char* kReplyHead =
    R"({"Id":0,"Response":true,"Opcode":0,"Authoritative":false,"Truncated":false,)"
    R"("RecursionDesired":false,"RecursionAvailable":false,"Zero":false,)"
    R"("AuthenticatedData":false,"CheckingDisabled":false,"Rcode":0,"Question":null,"Answer":[)";
// Closes the array that kReplyHead leaves open, so exactly one record object fits between the two.
constexpr const char* kReplyTail = R"(],"Ns":null,"Extra":null})";

// The name a.test. in wire form.
constexpr const char* kATest = "01 61 04 74657374 00";

// One row of the table: record data going in, JSON members coming out. The name serves failure
// messages, while the type goes both onto the wire and into the expected Rrtype, so those two
// cannot disagree.
struct KindCase {
  const char* name;
  uint16_t type;
  // Blanks may group the digits freely, even in the middle of an octet, since hexOctets drops them
  // before pairing. The digits must come in an even number, as a single one left over yields no
  // octet.
  std::string rdata;    // hex
  // Written without a leading comma, which expectRendering adds; empty means that Hdr is the
  // record's sole member, as in the ANY row. Where the data stops early, the row still lists the
  // remaining members: numbers as 0, texts as "", lists as null.
  std::string members;  // the JSON members after "Hdr"
};

// Takes one row through unpack and renderJson and compares the complete text. A failed ASSERT_TRUE
// returns from this helper alone, so a row that does not unpack or render leaves the later rows to
// run; c.name in each message tells which row it was.
void expectRendering(const KindCase& c) {
  // Kept in a variable because the octets are needed twice: as the record's data and for the
  // Rdlength in the expected text.
  std::vector<uint8_t> rdata = hexOctets(c.rdata);
  auto reply = dns::unpack(replyWithRecord(c.type, rdata));
  ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().message();
  // The pointer refers to the value inside reply, so the ok() check has to come first.
  auto json = renderJson(&*reply);
  ASSERT_TRUE(json.ok()) << c.name << ": " << json.error().message();
  // Name, Class and Ttl repeat the constants of replyWithRecord, while Rrtype and Rdlength vary by
  // row. For the A row with c0000207 they are 1 and 4.
  std::string record = R"({"Hdr":{"Name":".","Rrtype":)" + std::to_string(c.type) +
                       R"(,"Class":1,"Ttl":0,"Rdlength":)" + std::to_string(rdata.size()) + "}";
  // Without this condition the ANY row would expect a comma after Hdr with nothing behind it.
  if (!c.members.empty()) record += "," + c.members;
  record += "}";
  // Equality of the whole text also catches an additional member, a changed order or a section
  // that is not null, all of which a search for c.members would let through.
  EXPECT_EQ(*json, kReplyHead + record + kReplyTail) << c.name;
}

// One row per record kind, per SVCB parameter and per EDNS option object, with the records
// whose data is empty or ends after one of their fields, and the escaping of each text form.
TEST(RecordJsonTest, EveryKindRendersExactly) {
  // A std::string rather than the bare constant, so that rows can join it with literals: "000a" +
  // aTest is string addition, whereas two character pointers cannot be added. The name takes 8
  // octets and is uncompressed.
  const std::string aTest = kATest;
  // The same digits serve as input and as expected text because digests are rendered as lower-case
  // hex. Key material is rendered in base64 instead, so 010203 is expected as AQID. The member
  // name does not decide between the two: Certificate is base64 for CERT but hex for TLSA.
  const std::string hash = "abcd";
  // The NSEC bitmap 00 06 40 01 00 00 00 03 is window 0 with six octets: 40 gives type 1, 01 in
  // the second octet 15, 03 in the sixth 46 and 47. Window 1 with 40 gives 256 + 1 = 257. NSEC3
  // cuts 0102030405 into five-bit groups, 0 4 1 0 6 1 0 5. In APL, 84 is the negation bit plus
  // length 4. AMTRELAY's 82 is gateway type 2 under the discovery bit, whereas IPSECKEY takes 81
  // as an unknown type and leaves the octets after the algorithm to the key.
  const KindCase cases[] = {
      // Addresses and names.
      {"A", 1, "c0000207", R"("A":"192.0.2.7")"},
      {"A without data", 1, "", R"("A":"")"},
      {"AAAA", 28, "20010db8 0000 0000 0000 0000 0000 0001", R"("AAAA":"2001:db8::1")"},
      {"AAAA mapped", 28, "0000 0000 0000 0000 0000 ffff c000 0201", R"("AAAA":"192.0.2.1")"},
      {"AAAA without data", 28, "", R"("AAAA":"")"},
      {"NS", 2, aTest, R"("Ns":"a.test.")"},
      {"MD", 3, aTest, R"("Md":"a.test.")"},
      {"MF", 4, aTest, R"("Mf":"a.test.")"},
      {"CNAME", 5, aTest, R"("Target":"a.test.")"},
      {"CNAME root", 5, "00", R"("Target":".")"},
      {"MB", 7, aTest, R"("Mb":"a.test.")"},
      {"MG", 8, aTest, R"("Mg":"a.test.")"},
      {"MR", 9, aTest, R"("Mr":"a.test.")"},
      {"PTR", 12, aTest, R"("Ptr":"a.test.")"},
      {"MINFO", 14, aTest + "00", R"("Rmail":"a.test.","Email":".")"},
      {"RP", 17, aTest + aTest, R"("Mbox":"a.test.","Txt":"a.test.")"},
      {"NSAP-PTR", 23, aTest, R"("Ptr":"a.test.")"},
      {"DNAME", 39, aTest, R"("Target":"a.test.")"},
      {"TALINK", 58, aTest + "00", R"("PreviousName":"a.test.","NextName":".")"},
      // Numbers before names.
      {"SOA", 6, aTest + aTest + "00000001 00000e10 00000384 00093a80 0000012c",
       R"("Ns":"a.test.","Mbox":"a.test.","Serial":1,"Refresh":3600,"Retry":900,)"
       R"("Expire":604800,"Minttl":300)"},
      {"SOA ending after the names", 6, aTest + "00",
       R"("Ns":"a.test.","Mbox":".","Serial":0,"Refresh":0,"Retry":0,"Expire":0,"Minttl":0)"},
      {"MX", 15, "000a" + aTest, R"("Preference":10,"Mx":"a.test.")"},
      {"MX ending after a field", 15, "000a", R"("Preference":10,"Mx":"")"},
      {"MX without data", 15, "", R"("Preference":0,"Mx":"")"},
      {"AFSDB", 18, "0001" + aTest, R"("Subtype":1,"Hostname":"a.test.")"},
      {"RT", 21, "000a" + aTest, R"("Preference":10,"Host":"a.test.")"},
      {"PX", 26, "000a" + aTest + "00", R"("Preference":10,"Map822":"a.test.","Mapx400":".")"},
      {"SRV", 33, "0001 0002 01bb" + aTest,
       R"("Priority":1,"Weight":2,"Port":443,"Target":"a.test.")"},
      {"KX", 36, "000a" + aTest, R"("Preference":10,"Exchanger":"a.test.")"},
      {"LP", 107, "000a" + aTest, R"("Preference":10,"Fqdn":"a.test.")"},
      // Character-strings.
      {"HINFO", 13, "03 504331 05 4c696e7578", R"("Cpu":"PC1","Os":"Linux")"},
      {"TXT", 16, "03 616263 00 04 61223c62", R"("Txt":["abc","","a\\\"\u003cb"])"},
      {"TXT without data", 16, "", R"("Txt":null)"},
      {"X25", 19, "0c 333131303631373030393536", R"("PSDNAddress":"311061700956")"},
      {"ISDN ending after the address", 20, "03 313233", R"("Address":"123","SubAddress":"")"},
      {"GPOS", 27, "02 2d31 01 32 01 33", R"("Longitude":"-1","Latitude":"2","Altitude":"3")"},
      {"NAPTR", 35, "0064 000a 01 73 01 78 00" + aTest,
       R"("Order":100,"Preference":10,"Flags":"s","Service":"x","Regexp":"",)"
       R"("Replacement":"a.test.")"},
      {"NINFO", 56, "04 696e666f 00", R"("ZSData":["info",""])"},
      {"SPF", 99, "0b 763d73706631202d616c6c", R"("Txt":["v=spf1 -all"])"},
      {"UINFO", 100, "03 616263", R"("Uinfo":"abc")"},
      {"AVC", 258, "07 6170703a312e30", R"("Txt":["app:1.0"])"},
      // Raw texts: the octets as they are, only JSON-escaped.
      {"NULL", 10, "00017f",
       R"("Data":"\u0000\u0001)"
       "\x7f"
       R"(")"},
      {"CAA", 257, "00 05 6973737565 3c783e26",
       R"("Flag":0,"Tag":"issue","Value":"\u003cx\u003e\u0026")"},
      {"CAA value in UTF-8", 257, "80 03 746167 c3a9", R"("Flag":128,"Tag":"tag","Value":"é")"},
      {"CAA lone octet", 257, "00 03 746167 61c362", R"("Flag":0,"Tag":"tag","Value":"a\ufffdb")"},
      {"URI", 256, "000a 0001 68747470733a2f2f78",
       R"("Priority":10,"Weight":1,"Target":"https://x")"},
      {"URI ending after the weight", 256, "000a 0001", R"("Priority":10,"Weight":1,"Target":"")"},
      // Keys, digests and signatures.
      {"SIG", 24, "0001 08 02 00000e10 00000002 00000001 3039" + aTest + "010203",
       R"("TypeCovered":1,"Algorithm":8,"Labels":2,"OrigTtl":3600,"Expiration":2,)"
       R"("Inception":1,"KeyTag":12345,"SignerName":"a.test.","Signature":"AQID")"},
      {"RRSIG", 46, "0001 08 02 00000e10 00000002 00000001 3039" + aTest + "010203",
       R"("TypeCovered":1,"Algorithm":8,"Labels":2,"OrigTtl":3600,"Expiration":2,)"
       R"("Inception":1,"KeyTag":12345,"SignerName":"a.test.","Signature":"AQID")"},
      {"KEY", 25, "0100 03 08 010203",
       R"("Flags":256,"Protocol":3,"Algorithm":8,"PublicKey":"AQID")"},
      {"DNSKEY", 48, "0101 03 08 010203",
       R"("Flags":257,"Protocol":3,"Algorithm":8,"PublicKey":"AQID")"},
      {"RKEY", 57, "0000 03 08 01", R"("Flags":0,"Protocol":3,"Algorithm":8,"PublicKey":"AQ==")"},
      {"CDNSKEY", 60, "0101 03 0d 0102",
       R"("Flags":257,"Protocol":3,"Algorithm":13,"PublicKey":"AQI=")"},
      {"DS", 43, "3039 08 02" + hash,
       R"("KeyTag":12345,"Algorithm":8,"DigestType":2,"Digest":"abcd")"},
      {"CDS", 59, "3039 08 02" + hash,
       R"("KeyTag":12345,"Algorithm":8,"DigestType":2,"Digest":"abcd")"},
      {"TA", 32768, "3039 08 02" + hash,
       R"("KeyTag":12345,"Algorithm":8,"DigestType":2,"Digest":"abcd")"},
      {"DLV", 32769, "3039 08 01" + hash,
       R"("KeyTag":12345,"Algorithm":8,"DigestType":1,"Digest":"abcd")"},
      {"CERT", 37, "0001 3039 08 01020304",
       R"("Type":1,"KeyTag":12345,"Algorithm":8,"Certificate":"AQIDBA==")"},
      {"SSHFP", 44, "04 02" + hash, R"("Algorithm":4,"Type":2,"FingerPrint":"abcd")"},
      {"DHCID", 49, "010203", R"("Digest":"AQID")"},
      {"TLSA", 52, "03 01 01" + hash,
       R"("Usage":3,"Selector":1,"MatchingType":1,"Certificate":"abcd")"},
      {"SMIMEA", 53, "03 00 02" + hash,
       R"("Usage":3,"Selector":0,"MatchingType":2,"Certificate":"abcd")"},
      {"OPENPGPKEY", 61, "01020304", R"("PublicKey":"AQIDBA==")"},
      {"ZONEMD", 63, "7848b78c 01 01" + hash,
       R"("Serial":2018031500,"Scheme":1,"Hash":1,"Digest":"abcd")"},
      {"EID", 31, "0102abcd", R"("Endpoint":"0102abcd")"},
      {"NIMLOC", 32, "32041f", R"("Locator":"32041f")"},
      // Type bitmaps.
      {"NSEC", 47, aTest + "00 06 40 01 00 00 00 03 01 01 40",
       R"("NextDomain":"a.test.","TypeBitMap":[1,15,46,47,257])"},
      {"NSEC without types", 47, aTest, R"("NextDomain":"a.test.","TypeBitMap":null)"},
      {"NXT", 30, aTest + "00 02 60 01", R"("NextDomain":"a.test.","TypeBitMap":[1,2,15])"},
      {"CSYNC", 62, "00000042 0003 00 04 60 00 00 08",
       R"("Serial":66,"Flags":3,"TypeBitMap":[1,2,28])"},
      {"NSEC3", 50, "01 00 000a 02 abcd 05 0102030405 00 01 40",
       R"("Hash":1,"Flags":0,"Iterations":10,"SaltLength":2,"Salt":"abcd","HashLength":5,)"
       R"("NextDomain":"04106105","TypeBitMap":[1])"},
      {"NSEC3 ending after the salt", 50, "01 01 0000 02 abcd",
       R"("Hash":1,"Flags":1,"Iterations":0,"SaltLength":2,"Salt":"abcd","HashLength":0,)"
       R"("NextDomain":"","TypeBitMap":null)"},
      {"NSEC3PARAM", 51, "01 00 000a 00",
       R"("Hash":1,"Flags":0,"Iterations":10,"SaltLength":0,"Salt":"")"},
      // Gateways.
      {"IPSECKEY address gateway", 45, "0a 01 02 c0000201 010203",
       R"("Precedence":10,"GatewayType":1,"Algorithm":2,"GatewayAddr":"192.0.2.1",)"
       R"("GatewayHost":"","PublicKey":"AQID")"},
      {"IPSECKEY IPv6 gateway and no key", 45, "0a 02 02 20010db8 0000 0000 0000 0000 0000 0001",
       R"("Precedence":10,"GatewayType":2,"Algorithm":2,"GatewayAddr":"2001:db8::1",)"
       R"("GatewayHost":"","PublicKey":"")"},
      {"IPSECKEY name gateway", 45, "0a 03 02" + aTest + "0102",
       R"("Precedence":10,"GatewayType":3,"Algorithm":2,"GatewayAddr":"",)"
       R"("GatewayHost":"a.test.","PublicKey":"AQI=")"},
      {"IPSECKEY no gateway", 45, "0a 00 02 01",
       R"("Precedence":10,"GatewayType":0,"Algorithm":2,"GatewayAddr":"",)"
       R"("GatewayHost":"","PublicKey":"AQ==")"},
      {"IPSECKEY unknown gateway type", 45, "0a 81 02 c0000201",
       R"("Precedence":10,"GatewayType":129,"Algorithm":2,"GatewayAddr":"",)"
       R"("GatewayHost":"","PublicKey":"wAACAQ==")"},
      {"IPSECKEY ending after the algorithm", 45, "0a 01 02",
       R"("Precedence":10,"GatewayType":1,"Algorithm":2,"GatewayAddr":"",)"
       R"("GatewayHost":"","PublicKey":"")"},
      {"AMTRELAY with discovery bit", 260, "0a 82 20010db8 0000 0000 0000 0000 0000 0001",
       R"("Precedence":10,"GatewayType":130,"GatewayAddr":"2001:db8::1","GatewayHost":"")"},
      {"AMTRELAY name gateway", 260, "0a 83" + aTest,
       R"("Precedence":10,"GatewayType":131,"GatewayAddr":"","GatewayHost":"a.test.")"},
      {"AMTRELAY address gateway", 260, "00 01 c0000201",
       R"("Precedence":0,"GatewayType":1,"GatewayAddr":"192.0.2.1","GatewayHost":"")"},
      // Irregular lists and plain numbers.
      {"APL", 42, "0001 18 03 c00002 0002 20 84 20010db8",
       R"("Prefixes":[{"Negation":false,"Network":{"IP":"192.0.2.0","Mask":"////AA=="}},)"
       R"({"Negation":true,"Network":{"IP":"2001:db8::","Mask":"/////wAAAAAAAAAAAAAAAA=="}}])"},
      {"APL without address octets", 42, "0001 00 00",
       R"("Prefixes":[{"Negation":false,"Network":{"IP":"0.0.0.0","Mask":"AAAAAA=="}}])"},
      {"APL without data", 42, "", R"("Prefixes":null)"},
      {"HIP", 55, "02 02 0003 abcd 010203" + aTest,
       R"("HitLength":2,"PublicKeyAlgorithm":2,"PublicKeyLength":3,"Hit":"abcd",)"
       R"("PublicKey":"AQID","RendezvousServers":["a.test."])"},
      {"HIP without servers", 55, "02 02 0001 abcd 01",
       R"("HitLength":2,"PublicKeyAlgorithm":2,"PublicKeyLength":1,"Hit":"abcd",)"
       R"("PublicKey":"AQ==","RendezvousServers":null)"},
      {"LOC", 29, "00 12 16 13 89172dd0 70be15f0 00988d20",
       R"("Version":0,"Size":18,"HorizPre":22,"VertPre":19,"Latitude":2299997648,)"
       R"("Longitude":1891505648,"Altitude":9997600)"},
      {"LOC without data", 29, "",
       R"("Version":0,"Size":0,"HorizPre":0,"VertPre":0,"Latitude":0,"Longitude":0,)"
       R"("Altitude":0)"},
      {"UID", 101, "000003e8", R"("Uid":1000)"},
      {"GID", 102, "00000064", R"("Gid":100)"},
      {"NID", 104, "000a 00144fffff20ee64", R"("Preference":10,"NodeID":5717460449816164)"},
      {"L32", 105, "000a c0000201", R"("Preference":10,"Locator32":"192.0.2.1")"},
      {"L64", 106, "000a 20010db811401000", R"("Preference":10,"Locator64":2306139568404959232)"},
      {"EUI48", 108, "00005e0053ff", R"("Address":1577079807)"},
      {"EUI48 without data", 108, "", R"("Address":0)"},
      {"EUI64", 109, "00005efffe0053ff", R"("Address":104453571105791)"},
      {"TKEY", 249, "0b 686d61632d736861323536 00 00000001 00000002 0003 0000 0002 abcd 0001 ff",
       R"("Algorithm":"hmac-sha256.","Inception":1,"Expiration":2,"Mode":3,"Error":0,)"
       R"("KeySize":2,"Key":"abcd","OtherLen":1,"OtherData":"ff")"},
      {"TSIG", 250, "0b 686d61632d736861323536 00 000065432100 012c 0002 abcd 3039 0000 0000",
       R"("Algorithm":"hmac-sha256.","TimeSigned":1698898176,"Fudge":300,"MACSize":2,)"
       R"("MAC":"abcd","OrigId":12345,"Error":0,"OtherLen":0,"OtherData":"")"},
      {"TSIG ending after the MAC", 250, "0b 686d61632d736861323536 00 000065432100 012c 0001 ee",
       R"("Algorithm":"hmac-sha256.","TimeSigned":1698898176,"Fudge":300,"MACSize":1,)"
       R"("MAC":"ee","OrigId":0,"Error":0,"OtherLen":0,"OtherData":"")"},
      {"ANY", 255, "", ""},
      {"generic", 54, "0a0bff", R"("Rdata":"0a0bff")"},
      {"generic without data", 54, "", R"("Rdata":"")"},
      {"type 0 is generic", 0, "01", R"("Rdata":"01")"},
      // SVCB and HTTPS, with every parameter object.
      {"HTTPS alias form", 65, "0000" + aTest, R"("Priority":0,"Target":"a.test.","Value":null)"},
      {"HTTPS with every known key and two others", 65,
       "0001 00"
       "0000 0004 0001 0004"
       "0001 0006 02 6833 02 6832"
       "0002 0000"
       "0003 0002 01bb"
       "0004 0008 c0000201 c0000202"
       "0005 0003 010203"
       "0006 0010 20010db8 0000 0000 0000 0000 0000 0001"
       "0007 0008 2f717b3f646e737d"
       "0008 0000"
       "0009 0002 abcd",
       R"("Priority":1,"Target":".","Value":[{"Code":[1,4]},{"Alpn":["h3","h2"]},{},)"
       R"({"Port":443},{"Hint":["192.0.2.1","192.0.2.2"]},{"ECH":"AQID"},)"
       R"({"Hint":["2001:db8::1"]},{"Template":"/q{?dns}"},{"KeyCode":8,"Data":null},)"
       R"({"KeyCode":9,"Data":"q80="}])"},
      {"HTTPS with empty values", 65, "0001 00 0000 0000 0001 0000 0005 0000",
       R"("Priority":1,"Target":".","Value":[{"Code":[]},{"Alpn":[]},{"ECH":null}])"},
      {"HTTPS with an empty alpn id", 65, "0001 00 0001 0004 00 02 6832",
       R"("Priority":1,"Target":".","Value":[{"Alpn":["","h2"]}])"},
      {"SVCB", 64, "0002" + aTest + "0003 0002 0035",
       R"("Priority":2,"Target":"a.test.","Value":[{"Port":53}])"},
      {"HTTPS without data", 65, "", R"("Priority":0,"Target":"","Value":null)"},
      // OPT, with every option object.
      {"client subnet family 1", 41, "0008 0006 0001 10 10 0a14",
       R"("Option":[{"Code":0,"Family":1,"SourceNetmask":16,"SourceScope":16,)"
       R"("Address":"10.20.0.0"}])"},
      {"client subnet family 2", 41, "0008 0007 0002 18 00 20010d",
       R"("Option":[{"Code":0,"Family":2,"SourceNetmask":24,"SourceScope":0,)"
       R"("Address":"2001:d00::"}])"},
      {"client subnet family 0", 41, "0008 0004 0000 00 00",
       R"("Option":[{"Code":0,"Family":0,"SourceNetmask":0,"SourceScope":0,)"
       R"("Address":"0.0.0.0"}])"},
      {"cookie and padding", 41, "000a 0008 0102030405060708 000c 0002 0000 000c 0000",
       R"("Option":[{"Code":0,"Cookie":"0102030405060708"},{"Padding":"AAA="},)"
       R"({"Padding":null}])"},
      {"extended error", 41, "000f 0005 0012 616263",
       R"("Option":[{"InfoCode":18,"ExtraText":"abc"}])"},
      {"extended error without text", 41, "000f 0002 0012",
       R"("Option":[{"InfoCode":18,"ExtraText":""}])"},
      {"nsid", 41, "0003 0002 6e73", R"("Option":[{"Code":0,"Nsid":"6e73"}])"},
      {"long-lived query", 41, "0001 0012 0001 0002 0003 0000000000000004 00000005",
       R"("Option":[{"Code":0,"Version":1,"Opcode":2,"Error":3,"Id":4,"LeaseLife":5}])"},
      {"update lease without key lease", 41, "0002 0004 00000e10",
       R"("Option":[{"Code":0,"Lease":3600,"KeyLease":0}])"},
      {"update lease", 41, "0002 0008 00000e10 00000078",
       R"("Option":[{"Code":0,"Lease":3600,"KeyLease":120}])"},
      {"code 4", 41, "0004 0003 782f79", R"("Option":[{"Code":4,"Uri":"x/y"}])"},
      {"algorithm lists", 41, "0005 0002 080d 0006 0000 0007 0001 01",
       R"("Option":[{"Code":0,"AlgCode":"CA0="},{"Code":0,"AlgCode":null},)"
       R"({"Code":0,"AlgCode":"AQ=="}])"},
      {"expire", 41, "0009 0000 0009 0004 00000e10",
       R"("Option":[{"Code":0,"Expire":0,"Empty":true},{"Code":0,"Expire":3600,"Empty":false}])"},
      {"tcp keepalive", 41, "000b 0000 000b 0002 0064",
       R"("Option":[{"Code":0,"Timeout":0,"Length":0},{"Code":0,"Timeout":100,"Length":0}])"},
      {"other code", 41, "fde9 0001 ff 000d 0000",
       R"("Option":[{"Code":65001,"Data":"/w=="},{"Code":13,"Data":null}])"},
      {"no options", 41, "", R"("Option":null)"},
      // Presentation forms under the JSON escaping. Label octets: a, space, dot, 0xC3, quote,
      // line feed, @, (, then ; ' ) and backslash.
      {"name text", 5, "0d 61202ec3220a4028 3b27295c 7e 00",
       R"("Target":"a\\ \\.\\195\\\"\\010\\@\\(\\;\\'\\)\\\\~.")"},
      {"name with DEL and 0xFF", 5, "02 7fff 00", R"("Target":"\\127\\255.")"},
      // Character-string octets: quote, backslash, tab, DEL, 0xC3 0xA9, then ( @ . ; kept.
      {"string text", 16, "0a 225c097fc3a9284 02e3b",
       R"("Txt":["\\\"\\\\\\009\\127\\195\\169(@.;"])"},
  };
  for (const KindCase& c : cases) expectRendering(c);
}

// Puts a question, a compressed answer and an OPT record into one message, so that filled sections
// are checked beside the empty Ns. The table rows have a root owner and no question and cannot
// show this.
TEST(MessageJsonTest, WorkedExample) {
  // 1234 is id 4660, and 8180 sets QR, RD and RA. The answer's owner c00c points to offset 12,
  // where the question name starts right after the header; 012c is the TTL 300. RDLENGTH 000a of
  // the OPT covers the option's code and length, 4 octets, plus its 6 octets of data, so a longer
  // option means changing both lengths.
  std::vector<uint8_t> wire = hexOctets(
      "1234 8180 0001 0001 0000 0001"
      "01 61 04 74657374 00 0001 0001"
      "c00c 0001 0001 0000012c 0004 c0000207"
      "00 0029 04d0 00000000 000a 0008 0006 0001 10 10 0a14");
  auto reply = dns::unpack(wire);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  auto json = renderJson(&*reply);
  ASSERT_TRUE(json.ok()) << json.error().message();
  // The OPT record keeps the ordinary Hdr members, so its class field 04d0 shows up as a Class of
  // 1232. The client subnet carries two address octets, 0a14, and is filled up with zeros to
  // 10.20.0.0. Its Code is expected as 0 although the wire holds option code 0008, as in the
  // client subnet rows of the table.
  EXPECT_EQ(*json,
            R"({"Id":4660,"Response":true,"Opcode":0,"Authoritative":false,"Truncated":false,)"
            R"("RecursionDesired":true,"RecursionAvailable":true,"Zero":false,)"
            R"("AuthenticatedData":false,"CheckingDisabled":false,"Rcode":0,)"
            R"("Question":[{"Name":"a.test.","Qtype":1,"Qclass":1}],)"
            R"("Answer":[{"Hdr":{"Name":"a.test.","Rrtype":1,"Class":1,"Ttl":300,"Rdlength":4},)"
            R"("A":"192.0.2.7"}],"Ns":null,)"
            R"("Extra":[{"Hdr":{"Name":".","Rrtype":41,"Class":1232,"Ttl":0,"Rdlength":10},)"
            R"("Option":[{"Code":0,"Family":1,"SourceNetmask":16,"SourceScope":16,)"
            R"("Address":"10.20.0.0"}]}]})");
}

// The flags word 97f3 is 1001 0111 1111 0011 in bits: QR, opcode 0010, AA, TC and RD, then RA, Z,
// AD and CD, then rcode 0011. The reserved Z bit appears as the member Zero. The table rows, with
// Response as their one true flag, cover the opposite values.
TEST(MessageJsonTest, HeaderBitsAndExtendedRcode) {
  // Every flag set, opcode 2, header rcode 3 and an OPT whose TTL's high octet is 1.
  std::vector<uint8_t> wire = hexOctets("ffff 97f3 0000 0000 0000 0001 00 0029 0200 01008000 0000");
  auto reply = dns::unpack(wire);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  auto json = renderJson(&*reply);
  ASSERT_TRUE(json.ok());
  // Rcode is joined from two places: the high octet of the OPT's TTL supplies the upper bits and
  // the header the low four, so (1 << 4) + 3 = 19. The TTL still appears in Hdr as one whole
  // number, 01008000 being 16809984. An OPT with no data has a null Option, not an empty list.
  EXPECT_EQ(*json,
            R"({"Id":65535,"Response":true,"Opcode":2,"Authoritative":true,"Truncated":true,)"
            R"("RecursionDesired":true,"RecursionAvailable":true,"Zero":true,)"
            R"("AuthenticatedData":true,"CheckingDisabled":true,"Rcode":19,"Question":null,)"
            R"("Answer":null,"Ns":null,"Extra":[{"Hdr":{"Name":".","Rrtype":41,"Class":512,)"
            R"("Ttl":16809984,"Rdlength":0},"Option":null}]})");
}

// A null pointer stands for no reply and is rendered without error as the JSON literal null. The
// first row of ReadingRules reads that same text back as a reply with both flags false and no
// answers, so writer and reader agree on it.
TEST(MessageJsonTest, AbsentReplyIsNull) {
  auto json = renderJson(nullptr);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, "null");
}

// Every text, keys and values alike, goes through the same escaping; a question name carries
// arbitrary octets to it.
TEST(MessageJsonTest, StringEscaping) {
  struct Case {
    const char* name;
    // A std::string because one row contains a zero octet: built with the explicit length 3 it
    // keeps all of \x00\x01\x1f, whereas a plain literal would end at the zero.
    std::string text;
    // Includes the surrounding quotes, as they are part of the rendered text. Rows whose octets
    // stay unchanged use ordinary literals, since a raw string would not interpret \xe2.
    const char* want;
  } cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa",
       "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"valid UTF-8 unchanged", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"lone lead octet", "\xc3", R"("\ufffd")"},
      {"cut sequence", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"stray continuation", "\x80\xbf", R"("\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    dns::Message message;
    // Filling Question directly, instead of unpacking wire octets, keeps the presentation escaping
    // of names out of the result; a quote taken from a wire label would already carry a backslash.
    // The two numbers are Qtype and Qclass.
    message.Question.push_back({c.text, 1, 1});
    auto json = renderJson(&message);
    ASSERT_TRUE(json.ok()) << c.name;
    // Anchored on both sides, by the start of the question object and by the comma before Qtype,
    // so extra text before the closing quote breaks the match too.
    std::string want = std::string(R"("Question":[{"Name":)") + c.want + ",";
    EXPECT_NE(json->find(want), std::string::npos) << c.name << ": " << *json;
  }
}

// An A record with three octets must end in an error and not in a shortened or padded address.
// Having no data at all is different: the table expects an empty string for it.
TEST(MessageJsonTest, BadAddressLengthFails) {
  dns::Message message;
  // The 3 in the header agrees with the three data octets, which leaves the address length as the
  // thing under test. The message is made by hand, so unpack has no part in the outcome.
  message.Answer.push_back({{"a.", 1, 1, 0, 3}, {std::vector<uint8_t>{10, 20, 30}}});
  auto json = renderJson(&message);
  ASSERT_FALSE(json.ok());
  // The error quotes the data in hex, 10, 20, 30 being 0a, 14, 1e. Searching for that piece alone
  // leaves the wording around it free to change.
  EXPECT_NE(json.error().message().find("0a141e"), std::string::npos) << json.error().message();
}

// Takes one reply through unpack, renderJson and readDnsResponse in turn, so the keys that are
// written and the keys that are read are checked against each other.
TEST(DnsResponseTest, CnameAndTwoAddressesReadBack) {
  // The header ends at offset 12 and the question at 24. The CNAME's owner, type, class, TTL and
  // length take 12 octets, so its data starts at 36, which is hex 24: c024 in the A records points
  // there. That data is the label b followed by c00e, a pointer to offset 14, the label test
  // inside the question name. Inserting octets before either target means recomputing these
  // pointers.
  std::vector<uint8_t> wire = hexOctets(
      "0001 8180 0001 0003 0000 0000"
      "01 61 04 74657374 00 0001 0001"
      "c00c 0005 0001 0000003c 0004 01 62 c00e"
      "c024 0001 0001 0000003c 0004 c0000201"
      "c024 0001 0001 0000003c 0004 c0000202");
  auto reply = dns::unpack(wire);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  auto json = renderJson(&*reply);
  ASSERT_TRUE(json.ok());
  // The A records' owner reaches the CNAME target through two pointers.
  EXPECT_NE(json->find(R"({"Hdr":{"Name":"b.test.","Rrtype":1,)"), std::string::npos) << *json;
  auto response = readDnsResponse(*json);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_TRUE(response->Response);
  EXPECT_FALSE(response->Zero);
  // The CNAME counts as an answer as well, so positions here match the order on the wire. The size
  // is asserted because the lines below index the list.
  ASSERT_EQ(response->Answer.size(), 3u);
  // A CNAME is rendered with Target and with neither A nor AAAA, and keys that are missing leave
  // both texts empty.
  EXPECT_EQ(response->Answer[0].A, "");
  EXPECT_EQ(response->Answer[0].AAAA, "");
  EXPECT_EQ(response->Answer[1].A, "192.0.2.1");
  EXPECT_EQ(response->Answer[2].A, "192.0.2.2");
  EXPECT_EQ(response->Answer[2].AAAA, "");
}

// Type 28 fills AAAA and must leave A empty, so the two keys have to be told apart by their full
// names and not by a common prefix. The sixteen octets come back in the compressed form, with the
// run of zeros written as a double colon.
TEST(DnsResponseTest, AaaaRecordFillsAaaa) {
  auto reply = dns::unpack(replyWithRecord(28, hexOctets("20010db8000000000000000000000001")));
  ASSERT_TRUE(reply.ok());
  auto response = readDnsResponse(*renderJson(&*reply));
  ASSERT_TRUE(response.ok());
  ASSERT_EQ(response->Answer.size(), 1u);
  EXPECT_EQ(response->Answer[0].A, "");
  EXPECT_EQ(response->Answer[0].AAAA, "2001:db8::1");
}

}  // namespace
}  // namespace tamsevo
