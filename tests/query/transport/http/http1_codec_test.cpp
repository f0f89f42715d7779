// The HTTP/1.1 request as DNS over HTTPS writes it, and responses read whole or an octet at a
// time: every way a body is framed, interim responses, and the faults that end a request.
#include "tamsevo/query/transport/http/http1_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsevo {
namespace {

// A view, not a copy: the text must outlive its use. A temporary string passed within the same
// call to feed() lasts long enough.
std::span<const uint8_t> octets(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Returns a codec whose GET is begun but not yet taken as output; the tests that feed responses do
// so without taking it. The checks are EXPECT because ASSERT needs a function returning void.
std::unique_ptr<HttpCodec> started(const std::optional<std::string>& authorization = {}) {
  auto codec = makeHttp1Codec();
  auto url = parseHttpUrl("https://dns.test:8443/dns-query?dns=AAAB");
  EXPECT_TRUE(url.ok());
  EXPECT_TRUE(codec->startGet(*url, authorization).ok());
  return codec;
}

TEST(Http1CodecTest, WritesTheGetWithItsHeadersOnly) {
  auto codec = started("Basic dTpw");
  // Text already in the string shows that takeOutput() appends and does not overwrite what a
  // caller has gathered.
  std::string out = "garbage:";
  ASSERT_TRUE(codec->takeOutput(out).ok());
  EXPECT_EQ(out,
            "garbage:GET /dns-query?dns=AAAB HTTP/1.1\r\nHost: dns.test:8443\r\n"
            "Accept: application/dns-message\r\nAuthorization: Basic dTpw\r\n\r\n");
  out.clear();
  ASSERT_TRUE(codec->takeOutput(out).ok());
  EXPECT_EQ(out, "") << "the request is taken once";
}

TEST(Http1CodecTest, ReadsResponses) {
  struct Case {
    const char* name;
    std::string response;
    bool closeAfter;  // the peer ends the connection after the response's octets
    long status;
    std::string body;
    std::string location;
    bool reusable;
  };
  // The rows also fix details of reading: header names and the keep-alive token match in any case,
  // blanks around a Location are dropped, and chunks of 3 and 2 octets join to "hello" without the
  // extension or trailer. A 204 is complete without a length, whereas a 200 without one lasts
  // until the connection ends and so cannot leave it reusable.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello",
       "", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\n"
       "X-Trailer: 1\r\n\r\n",
       false, 200, "hello", "", true},
      {"interim response first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", false, 200,
       "ok", "", true},
      {"body to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nuntil closed", true, 200,
       "until closed", "", false},
      {"connection close",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\n"
       "Content-Length: 0\r\n\r\n",
       false, 200, "", "", false},
      {"http/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200,
       "x", "", false},
      {"http/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n"
       "Content-Length: 1\r\n\r\nx",
       false, 200, "x", "", true},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation:  /hop/1?dns=AA \r\nContent-Length: 0\r\n\r\n",
       false, 302, "", "/hop/1?dns=AA", true},
      {"no content, bare line feeds", "HTTP/1.1 204 No Content\nX: y\n\n", false, 204, "", "",
       true},
  };
  for (const Case& c : cases) {
    // An octet at a time puts a break at every position, including between a carriage return and
    // its line feed or inside a chunk size. A parser that needs a whole line in one feed passes
    // the first round and fails the second.
    for (bool byOctet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byOctet ? ", an octet at a time" : ", whole"));
      auto codec = started();
      if (byOctet) {
        for (char octet : c.response) {
          ASSERT_TRUE(codec->feed(octets(std::string(1, octet))).ok());
        }
      } else {
        ASSERT_TRUE(codec->feed(octets(c.response)).ok());
      }
      EXPECT_TRUE(codec->headersDone());
      if (c.closeAfter) {
        // Without a length or chunks the codec cannot know that the body is over, so only the end
        // of the connection completes it.
        EXPECT_FALSE(codec->done());
        ASSERT_TRUE(codec->peerClosed().ok());
      }
      ASSERT_TRUE(codec->done());
      // Asked before the response is taken, while the codec still holds the finished exchange.
      EXPECT_EQ(codec->reusable(), c.reusable);
      HttpResponse response = codec->takeResponse();
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.body);
      EXPECT_EQ(response.location, c.location);
    }
  }
}

TEST(Http1CodecTest, FaultsEndTheRequest) {
  struct Case {
    const char* name;
    std::string response;
    bool closeAfter;
    const char* error;  // the first error, from feed or else from peerClosed
    // Separates faults in the status line or headers from faults in the body. An unusable length
    // or coding still belongs to the headers, while a body that is too large is reported after
    // them.
    bool headersDone;
  };
  // One octet over the limit: 1048576 + 1 = 1048577. The chunked row states the same size in
  // hexadecimal, 100001. Neither row sends a body, so the announced size alone must cause the
  // refusal.
  const std::string huge = std::to_string((1 << 20) + 1);
  // An end before any octet is "EOF", and one partway through a response is "unexpected EOF". The
  // last row sends 70 * 1024 = 71680 letters with no line end, so the codec must give up while the
  // line is still open.
  const Case cases[] = {
      {"nothing before the end", "", true, "EOF", false},
      {"cut in the headers", "HTTP/1.1 200 OK\r\nContent-Le", true, "unexpected EOF", false},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, "unexpected EOF",
       true},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false,
       "malformed HTTP response: SSH-2.0-OpenSSH_9.2", false},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false,
       "malformed HTTP status line: HTTP/1.1 2x0 OK", false},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false,
       "malformed HTTP header line: broken", false},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       false, "invalid Content-Length: 2", false},
      {"body too large", "HTTP/1.1 200 OK\r\nContent-Length: " + huge + "\r\n\r\n", false,
       "body is larger than 1048576 octets", true},
      {"chunk too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", false,
       "body is larger than 1048576 octets", true},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "malformed chunk size: zz", true},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false,
       "unsupported Transfer-Encoding: gzip", false},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false,
       "unexpected 101 Switching Protocols", false},
      {"endless header line", "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a'), false,
       "header line too long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto codec = started();
    Status fed = codec->feed(octets(c.response));
    // The rows cut short are valid as far as they go, so feed() accepts them and the fault shows
    // at the end of the connection. For the other rows feed() itself must fail, and the ASSERT
    // stops a row whose fault went unnoticed.
    if (fed.ok()) {
      ASSERT_TRUE(c.closeAfter) << "feed accepted the response";
      fed = codec->peerClosed();
    }
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().message(), c.error);
    EXPECT_EQ(codec->headersDone(), c.headersDone);
    // After a fault the place where a next response would start is unknown, so the connection must
    // not be kept.
    EXPECT_FALSE(codec->reusable());
  }
}

TEST(Http1CodecTest, AnotherGetFollowsOnAKeptConnection) {
  auto codec = started();
  ASSERT_TRUE(codec->feed(octets("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na")).ok());
  ASSERT_TRUE(codec->done());
  (void)codec->takeResponse();
  auto url = parseHttpUrl("https://dns.test:8443/again");
  // A new GET on the same codec must clear the finished state of the first, or the checks below
  // would still see the old response as done. The different status, 404 after 200, shows that the
  // second response is the one read.
  ASSERT_TRUE(codec->startGet(*url, std::nullopt).ok());
  EXPECT_FALSE(codec->done());
  EXPECT_FALSE(codec->headersDone());
  ASSERT_TRUE(codec->feed(octets("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")).ok());
  ASSERT_TRUE(codec->done());
  EXPECT_EQ(codec->takeResponse().status, 404);
}

}  // namespace
}  // namespace tamsevo
