#include "tamsevo/log/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsevo {
namespace {

TEST(RedactTest, HidesThePasswordWithOrWithoutScheme) {
  struct Case {
    const char* name;
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {"url", "https://user:secret@dns.example/q", "https://user:xxxxx@dns.example/q"},
      {"url, @ in the password", "https://u:p@ss@h/q", "https://u:xxxxx@h/q"},
      {"no scheme", "user:secret@127.0.0.1", "user:xxxxx@127.0.0.1"},
      {"no scheme, with port", "user:secret@127.0.0.1:53", "user:xxxxx@127.0.0.1:53"},
      {"no scheme, @ in the password", "u:p@ss@[::1]:53", "u:xxxxx@[::1]:53"},
      {"an option with its value", "-d=user:secret@h", "-d=user:xxxxx@h"},
      {"user alone", "user@127.0.0.1", "user@127.0.0.1"},
      {"empty password", "user:@h", "user:@h"},
      {"port, no user information", "127.0.0.1:53", "127.0.0.1:53"},
      {"ipv6 with zone", "[fe80::1%eth0]:53", "[fe80::1%eth0]:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactPassword(c.text), c.redacted);
  }
}

TEST(RedactTest, HidesThePasswordInPiecesOfTheAddress) {
  EXPECT_EQ(schemelessPassword("user:secret@127.0.0.1"), "secret");
  EXPECT_EQ(schemelessPassword("127.0.0.1:53"), "");
  EXPECT_EQ(
      redactPasswordPieces("invalid port secret@127.0.0.1: parsing \"secret@127.0.0.1\"", "secret"),
      "invalid port xxxxx@127.0.0.1: parsing \"xxxxx@127.0.0.1\"");
  // As a quoted literal shows it, escapes included; a password not before "@" is left alone.
  EXPECT_EQ(redactPasswordPieces("bad \"u:se\\\"cret@h\" secret", "se\"cret"),
            "bad \"u:xxxxx@h\" secret");
  EXPECT_EQ(redactPasswordPieces("text", ""), "text");
}

}  // namespace
}  // namespace tamsevo
