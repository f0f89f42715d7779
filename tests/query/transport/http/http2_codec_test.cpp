// The HTTP/2 codec against an nghttp2 server session in the test: the request's header fields,
// and how responses, resets, GOAWAY and oversized bodies end a GET.
#include "tamsevo/query/transport/http/http2_codec.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <string_view>

#include "tests/query/transport/http/h2_test_peer.h"

namespace tamsevo {
namespace {

// A scripted server: answers the GET as its case says.
struct Server {
  enum class Answer { Respond, Reset, RespondThenGoaway };
  Answer answer = Answer::Respond;
  std::string status = "200";
  std::string location;
  std::string body;
  int32_t stream = 0;
  testing_http::H2TestPeer peer{[this](testing_http::H2TestPeer& server, int32_t id) {
    stream = id;
    if (answer == Answer::Reset) {
      server.reset(id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    server.respond(id, status, body, location);
    if (answer == Answer::RespondThenGoaway) server.goaway(id);
  }};

  std::string exchange(const std::string& fromClient) { return peer.exchange(fromClient); }
};

// Runs one GET between the codec and the server until it ends; gives the codec's error.
Status runGet(HttpCodec& codec, Server& server) {
  auto url = parseHttpUrl("https://dns.test:8443/dns-query?dns=AAAB");
  EXPECT_TRUE(url.ok());
  if (Status begun = codec.startGet(*url, "Basic dTpw"); !begun.ok()) return begun;
  for (int round = 0; round < 200 && !codec.done(); ++round) {
    std::string out;
    if (Status taken = codec.takeOutput(out); !taken.ok()) return taken;
    const std::string in = server.exchange(out);
    const std::span<const uint8_t> octets(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    if (Status fed = codec.feed(octets); !fed.ok()) return fed;
  }
  EXPECT_TRUE(codec.done()) << "the GET did not end";
  return {};
}

TEST(Http2CodecTest, SendsTheGetWithItsHeaderFieldsOnly) {
  auto codec = makeHttp2Codec();
  ASSERT_TRUE(codec.ok());
  Server server;
  server.body = "reply";
  ASSERT_TRUE(runGet(**codec, server).ok());
  const std::map<std::string, std::string> expected = {
      {":method", "GET"},
      {":scheme", "https"},
      {":authority", "dns.test:8443"},
      {":path", "/dns-query?dns=AAAB"},
      {"accept", "application/dns-message"},
      {"authorization", "Basic dTpw"},
  };
  EXPECT_EQ(server.peer.fields(server.stream), expected);
}

TEST(Http2CodecTest, EndsEachGetAsTheServerAnswers) {
  struct Case {
    const char* name;
    Server::Answer answer;
    const char* status;
    const char* location;
    size_t bodySize;
    const char* error;  // nullptr: a complete response
    bool reusable;
  };
  const Case cases[] = {
      {"answer", Server::Answer::Respond, "200", "", 300, nullptr, true},
      {"answer beyond one flow-control window", Server::Answer::Respond, "200", "", 200000, nullptr,
       true},
      {"redirect", Server::Answer::Respond, "302", "/elsewhere", 0, nullptr, true},
      {"not found", Server::Answer::Respond, "404", "", 9, nullptr, true},
      {"answer, then GOAWAY", Server::Answer::RespondThenGoaway, "200", "", 10, nullptr, false},
      {"stream reset", Server::Answer::Reset, "200", "", 0,
       "http2: stream closed with error code INTERNAL_ERROR", false},
      {"body too large", Server::Answer::Respond, "200", "", (1 << 20) + 1,
       "body is larger than 1048576 octets", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto codec = makeHttp2Codec();
    ASSERT_TRUE(codec.ok());
    Server server;
    server.answer = c.answer;
    server.status = c.status;
    server.location = c.location;
    server.body = std::string(c.bodySize, 'x');
    Status ended = runGet(**codec, server);
    if (c.error != nullptr) {
      ASSERT_FALSE(ended.ok());
      EXPECT_EQ(ended.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    EXPECT_TRUE((*codec)->headersDone());
    EXPECT_EQ((*codec)->reusable(), c.reusable);
    HttpResponse response = (*codec)->takeResponse();
    EXPECT_EQ(response.status, std::stol(c.status));
    EXPECT_EQ(response.location, c.location);
    EXPECT_EQ(response.body.size(), c.bodySize);
  }
}

TEST(Http2CodecTest, TheEndOfTheConnectionBeforeTheResponseIsAnError) {
  auto codec = makeHttp2Codec();
  ASSERT_TRUE(codec.ok());
  auto url = parseHttpUrl("https://dns.test/q");
  ASSERT_TRUE((*codec)->startGet(*url, std::nullopt).ok());
  Status ended = (*codec)->peerClosed();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "EOF");
  EXPECT_FALSE((*codec)->reusable());
}

}  // namespace
}  // namespace tamsevo
