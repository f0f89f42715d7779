// Address texts and subnet texts: the exact text of every address form, and which CIDR texts
// parse into which network and mask.
#include "tamsevo/query/message/address_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsevo/query/message/cidr.h"

namespace tamsevo {
namespace {

// The number of octets picks the form: 4 gives dotted decimal, 16 gives IPv6 groups, and the other
// lengths tried give an empty text. Sixteen octets are dotted only when ten zeros and ff ff lead
// them. Without that prefix 1, 2, 3, 4 pair up as 0x0102 and 0x0304, giving "::102:304".
TEST(AddressTextTest, Forms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> octets;
    const char* want;
  } cases[] = {
      {"none", {}, ""},
      {"ipv4", {192, 0, 2, 7}, "192.0.2.7"},
      {"ipv4 zeros", {0, 0, 0, 0}, "0.0.0.0"},
      {"ipv4 no leading zeros", {10, 0, 9, 255}, "10.0.9.255"},
      {"mapped ipv4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "192.0.2.1"},
      {"unspecified", std::vector<uint8_t>(16, 0), "::"},
      {"loopback", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {"compatible form is not dotted",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
       "::102:304"},
      {"trailing run", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {"documentation",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:db8::1"},
      {"first of two equal runs",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       "2001:db8::1:0:0:1"},
      {"longest run wins", {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {"lone zero group kept",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       "2001:db8:0:1:1:1:1:1"},
      {"lower case, no leading zeros",
       {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0x00, 0x02, 0x0A},
       "64:ff9b::c000:20a"},
      {"no zero groups",
       {0xab, 0xcd, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0xf0, 0},
       "abcd:1:2:3:4:5:6:f000"},
      {"ffff without the zero prefix is ipv6",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 0, 2, 1},
       "::1:ffff:c000:201"},
      {"not an address length", {1, 2, 3}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressText(c.octets), c.want) << c.name;
  }
}

TEST(CidrTest, Accepted) {
  using V = std::vector<uint8_t>;
  struct Case {
    const char* text;
    V network;
    V mask;
    int prefix;
  } cases[] = {
      {"10.20.0.0/16", {10, 20, 0, 0}, {255, 255, 0, 0}, 16},
      {"10.20.30.40/16", {10, 20, 0, 0}, {255, 255, 0, 0}, 16},
      {"10.20.255.1/20", {10, 20, 240, 0}, {255, 255, 240, 0}, 20},
      {"10.20.0.0/0", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
      {"1.2.3.4/32", {1, 2, 3, 4}, {255, 255, 255, 255}, 32},
      {"10.20.0.0/016", {10, 20, 0, 0}, {255, 255, 0, 0}, 16},
      {"2001:db8::1/33",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {255, 255, 255, 255, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       33},
      {"::ffff:10.20.30.40/120",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 20, 30, 0},
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0},
       120},
  };
  for (const Case& c : cases) {
    auto cidr = parseCidr(c.text);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(cidr.ok()) << c.text << ": " << cidr.error().message();
    EXPECT_EQ(cidr->Network, c.network) << c.text;
    EXPECT_EQ(cidr->Mask, c.mask) << c.text;
    // Goes back from the mask to the number in the text; "016" counts as decimal 16.
    EXPECT_EQ(prefixLength(cidr->Mask), c.prefix) << c.text;
  }
}

// A leading zero is refused in an address octet, though the prefix may have one. Signs, spaces and
// zones are refused too. The twenty nines exceed 64 bits, so the number must not wrap round into a
// valid prefix.
TEST(CidrTest, Refused) {
  const char* texts[] = {
      "10.20.0.0",
      "10.20.0.0/",
      "10.20.0.0/a",
      "10.20.0.0/33",
      "10.20.0.0/-1",
      "10.20.0.0/+8",
      "10.20.0.0/1/6",
      "010.20.0.0/16",
      "256.1.1.1/8",
      "1.2.3/8",
      "1.2.3.4.5/8",
      " 10.20.0.0/16",
      "10.20.0.0/16 ",
      "/16",
      "",
      "fe80::1%eth0/64",
      "2001:db8::/129",
      "2001:db8:::1/64",
      "a.test/16",
      "10.20.0.0/99999999999999999999",
  };
  for (const char* text : texts) {
    auto cidr = parseCidr(text);
    ASSERT_FALSE(cidr.ok()) << text;
    // The error repeats the input unchanged, including its spaces, and ends after the colon and
    // space for an empty text.
    EXPECT_EQ(cidr.error().message(), std::string("invalid CIDR address: ") + text);
  }
}

// A mask counts only if its one bits are contiguous from the top: 255, 240 gives 8 + 4 = 12, while
// 255, 15 has a gap and gives 0. An empty mask and a true /0 also give 0, so a caller cannot tell
// these three apart by the result.
TEST(CidrTest, PrefixLengthOfMasks) {
  struct Case {
    std::vector<uint8_t> mask;
    int want;
  } cases[] = {
      {{255, 255, 0, 0}, 16},
      {{255, 240, 0, 0}, 12},
      {{248, 0, 0, 0}, 5},
      {{0, 0, 0, 0}, 0},
      {{255, 15, 0, 0}, 0},
      {{255, 0, 255, 0}, 0},
      {{255, 255, 255, 254}, 31},
      {std::vector<uint8_t>(16, 255), 128},
      {{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefixLength(c.mask), c.want);
  }
}

}  // namespace
}  // namespace tamsevo
