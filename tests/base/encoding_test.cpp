// The binary-to-text encodings: RFC 4648 section 10 vectors for base64, base64url and
// base32hex, the hex writer and digit values, percent escapes, and the strict base64url decoder.
#include "tamsevo/base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsevo {
namespace {

std::vector<uint8_t> octets(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(EncodingTest, Rfc4648Vectors) {
  struct Case {
    const char* input;
    const char* base64;
    const char* base64Url;  // without padding
    const char* base32Hex;  // without padding
  };
  // Each column regroups the same bits. "foob" is 32 bits: base64 cuts them into five digits of 6
  // bits and one holding the last 2, then pads six digits with two "=", while base32hex needs six
  // digits of 5 bits and one holding the last 2, seven in all.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "CO"},
      {"fo", "Zm8=", "Zm8", "CPNG"},
      {"foo", "Zm9v", "Zm9v", "CPNMU"},
      {"foob", "Zm9vYg==", "Zm9vYg", "CPNMUOG"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "CPNMUOJ1"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "CPNMUOJ1E8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base64Text(octets(c.input)), c.base64);
    EXPECT_EQ(base64Text(std::string_view(c.input)), c.base64);
    EXPECT_EQ(base64UrlText(octets(c.input)), c.base64Url);
    EXPECT_EQ(base32HexText(octets(c.input)), c.base32Hex);
    auto decoded = decodeBase64Url(c.base64Url);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, octets(c.input));
  }
}

TEST(EncodingTest, TheTwoAlphabetsDifferInTheLastTwoDigits) {
  // In groups of six these 24 bits read 62, 63, 62, 63, the two values on which the alphabets
  // disagree.
  const std::vector<uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Text(high), "+/+/");
  EXPECT_EQ(base64UrlText(high), "-_-_");
  // The 8 bits of 0xff give 63, then the leftover 11 filled up with four zero bits, 48, which is
  // "w".
  EXPECT_EQ(base64UrlText(std::vector<uint8_t>{0xff}), "_w");
  // Every octet value survives the way there and back.
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  auto decoded = decodeBase64Url(base64UrlText(all));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, all);
}

TEST(EncodingTest, StrictBase64UrlDecoderRefuses) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // The offset counts from 0 and names the character at which decoding fails. In "Zh" the digit h
  // is 33, binary 100001, and only its top two bits belong to the octet, so the nonzero rest is
  // refused at byte 1. In "Zm9vY" the fifth digit's 6 bits cannot fill an octet.
  const Case cases[] = {
      {"standard alphabet", "Zm+v", "illegal base64 data at input byte 2"},
      {"padding", "Zg==", "illegal base64 data at input byte 2"},
      {"blank", "Zm9v Yg", "illegal base64 data at input byte 4"},
      {"lone last character", "Zm9vY", "illegal base64 data at input byte 4"},
      {"unused bits not zero", "Zh", "illegal base64 data at input byte 1"},
      {"unused bits of two octets", "Zm9", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto decoded = decodeBase64Url(c.text);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().message(), c.error) << c.name;
  }
}

TEST(EncodingTest, HexDigits) {
  EXPECT_EQ(hexText(std::vector<uint8_t>{}), "");
  EXPECT_EQ(hexText(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  std::string out = "x";
  appendHexDigits(out, 0x1F600, 8);
  appendHexDigits(out, 0xAB, 2);
  appendHexDigits(out, 0x1234, 2);  // only the low digits
  EXPECT_EQ(out, "x0001f600ab34");
  std::string escaped;
  for (uint8_t octet : {0x00, 0x20, 0x7f, 0xc3, 0xff}) appendPercentEscape(escaped, octet);
  EXPECT_EQ(escaped, "%00%20%7F%C3%FF");
  for (char c : std::string("09afAF")) EXPECT_GE(hexDigitValue(c), 0) << c;
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  // These characters border the digit ranges, such as "/" and ":" around 0 to 9. The explicit
  // length 7 keeps the zero character, at which a plain literal would end.
  for (char c : std::string("gG/:@`\0", 7)) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

}  // namespace
}  // namespace tamsevo
