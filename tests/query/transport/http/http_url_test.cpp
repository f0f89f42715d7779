// Request URLs split for a connection, and redirect targets resolved against the URL asked.
#include "tamsevo/query/transport/http/http_url.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

TEST(HttpUrlTest, SplitsWhatARequestNeeds) {
  struct Case {
    const char* name;
    const char* text;
    const char* origin;  // nullptr: refused
    const char* host;
    const char* target;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"explicit default port", "https://Dns.Example:443/dns-query?dns=AA",
       "https://dns.example:443", "dns.example", "/dns-query?dns=AA", "Dns.Example"},
      {"other port", "https://127.0.0.1:8443/q", "https://127.0.0.1:8443", "127.0.0.1", "/q",
       "127.0.0.1:8443"},
      {"no path", "HTTPS://h.test", "https://h.test:443", "h.test", "/", "h.test"},
      {"plain http", "http://h.test/a", "http://h.test:80", "h.test", "/a", "h.test"},
      {"ipv6", "https://[::1]:8443/q", "https://[::1]:8443", "::1", "/q", "[::1]:8443"},
      {"ipv6 zone", "https://[fe80::1%25eth0]/q", "https://[fe80::1%eth0]:443", "fe80::1%eth0",
       "/q", "[fe80::1]"},
      {"ipv6 zone and port", "https://[fe80::1%25eth0]:8443/q", "https://[fe80::1%eth0]:8443",
       "fe80::1%eth0", "/q", "[fe80::1]:8443"},
      {"user information dropped", "https://u:secret@h.test/q", "https://h.test:443", "h.test",
       "/q", "h.test"},
      {"fragment dropped, dots removed", "https://h.test/a/./b/../c?x=1#frag", "https://h.test:443",
       "h.test", "/a/c?x=1", "h.test"},
      {"another scheme", "ftp://h.test/q", nullptr, nullptr, nullptr, nullptr},
      {"no scheme", "h.test/q", nullptr, nullptr, nullptr, nullptr},
      {"port too large", "https://h.test:65536/q", nullptr, nullptr, nullptr, nullptr},
      {"empty host", "https://:443/q", nullptr, nullptr, nullptr, nullptr},
      {"unclosed bracket", "https://[::1/q", nullptr, nullptr, nullptr, nullptr},
      {"blank inside", "https://h.test/a b", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parseHttpUrl(c.text);
    if (c.origin == nullptr) {
      EXPECT_FALSE(url.ok());
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->hostHeader(), c.hostHeader);
  }
}

TEST(HttpUrlTest, ResolvesReferencesAgainstTheUrlAsked) {
  struct Case {
    const char* reference;
    const char* resolved;  // nullptr: refused
  };
  // The examples of RFC 3986, section 5.4, that an http URL can take, from its base.
  const char* base = "http://a/b/c/d;p?q";
  const Case cases[] = {
      {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
      {"//g", "http://g/"},         {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},  {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},    {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},       {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},     {"../..", "http://a/"},
      {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"}, {"https://other.test:8443/x", "https://other.test:8443/x"},
      {"ftp://a/g", nullptr},
  };
  auto asked = parseHttpUrl(base);
  ASSERT_TRUE(asked.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto url = resolveHttpReference(*asked, c.reference);
    if (c.resolved == nullptr) {
      EXPECT_FALSE(url.ok());
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->text(), c.resolved);
  }
}

}  // namespace
}  // namespace tamsevo
