// Many GETs at once on one HTTP/2 session, against an nghttp2 server session in the test that
// answers them together in an order of its own: each stream ends with its own response, and a
// reset, an oversized body or a cancel ends one stream while the others go on.
#include "tamsevo/query/transport/http/http2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/query/transport/http/h2_test_peer.h"

namespace tamsevo {
namespace {

// Answers each GET with its path as the body once `expected` GETs arrived, the last one first.
// "/reset" is reset, "/large" gets a body beyond what a DNS message can be.
struct Server {
  size_t expected = 0;
  std::vector<int32_t> waiting;
  testing_http::H2TestPeer peer;

  explicit Server(size_t gets, uint32_t limit = 100)
      : expected(gets),
        peer([this](testing_http::H2TestPeer& server, int32_t id) {
          waiting.push_back(id);
          if (waiting.size() < expected) return;
          for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
            const std::string path = server.fields(*it).at(":path");
            if (path == "/reset") {
              server.reset(*it, NGHTTP2_INTERNAL_ERROR);
            } else {
              server.respond(*it, "200", path == "/large" ? std::string((1 << 20) + 1, 'x') : path);
            }
          }
          waiting.clear();
        },
             limit) {}

  std::string exchange(const std::string& fromClient) { return peer.exchange(fromClient); }
};

// Moves octets both ways until the session has no stream left, for a bounded number of rounds;
// gives every stream's end in the order they ended.
std::vector<Http2Session::Ended> runAll(Http2Session& session, Server& server) {
  std::vector<Http2Session::Ended> ended;
  for (int round = 0; round < 200 && session.active() > 0; ++round) {
    std::string out;
    EXPECT_TRUE(session.takeOutput(out).ok());
    const std::string in = server.exchange(out);
    EXPECT_TRUE(
        session.feed({reinterpret_cast<const uint8_t*>(in.data()), in.size()}).ok());
    std::vector<Http2Session::Ended> now;
    session.takeEnded(now);
    for (auto& one : now) ended.push_back(std::move(one));
  }
  EXPECT_EQ(session.active(), 0u) << "streams did not end";
  return ended;
}

int32_t get(Http2Session& session, const std::string& path) {
  auto url = parseHttpUrl("https://dns.test" + path);
  EXPECT_TRUE(url.ok());
  auto stream = session.startGet(*url, std::nullopt);
  EXPECT_TRUE(stream.ok());
  return stream.ok() ? *stream : -1;
}

TEST(Http2SessionTest, GetsAtOnceEachEndWithTheirOwnResponseInTheServersOrder) {
  auto session = Http2Session::make();
  ASSERT_TRUE(session.ok());
  const std::vector<std::string> paths = {"/a", "/reset", "/b", "/large", "/c"};
  std::map<int32_t, std::string> asked;
  for (const std::string& path : paths) asked[get(**session, path)] = path;
  EXPECT_EQ((*session)->active(), paths.size());
  Server server(paths.size());

  const auto ended = runAll(**session, server);
  ASSERT_EQ(ended.size(), paths.size());
  // The server answered the last GET first.
  std::vector<std::string> order;
  for (const auto& one : ended) order.push_back(asked[one.stream]);
  const auto at = [&](const char* path) { return std::find(order.begin(), order.end(), path); };
  EXPECT_LT(at("/c"), at("/b"));
  EXPECT_LT(at("/b"), at("/a"));
  for (const auto& one : ended) {
    const std::string& path = asked[one.stream];
    SCOPED_TRACE(path);
    if (path == "/reset") {
      ASSERT_FALSE(one.response.ok());
      EXPECT_EQ(one.response.error().message(),
                "http2: stream closed with error code INTERNAL_ERROR");
    } else if (path == "/large") {
      ASSERT_FALSE(one.response.ok());
      EXPECT_EQ(one.response.error().message(), "body is larger than 1048576 octets");
      EXPECT_TRUE(one.headersDone);
    } else {
      ASSERT_TRUE(one.response.ok()) << one.response.error().message();
      EXPECT_EQ(one.response->status, 200);
      EXPECT_EQ(std::string(one.response->body.begin(), one.response->body.end()), path);
    }
  }
  // One stream's end is not the session's: it takes more.
  EXPECT_TRUE((*session)->reusable());
}

TEST(Http2SessionTest, ACancelledStreamIsNeverTold) {
  auto session = Http2Session::make();
  ASSERT_TRUE(session.ok());
  // Two GETs reach the server, which waits for a third; the first is given up meanwhile.
  const int32_t first = get(**session, "/a");
  const int32_t second = get(**session, "/b");
  Server server(3);
  std::string out;
  ASSERT_TRUE((*session)->takeOutput(out).ok());
  const std::string in = server.exchange(out);
  ASSERT_TRUE((*session)->feed({reinterpret_cast<const uint8_t*>(in.data()), in.size()}).ok());
  (*session)->cancel(first);
  const int32_t third = get(**session, "/c");
  EXPECT_EQ((*session)->active(), 2u);
  const auto ended = runAll(**session, server);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].stream, third);
  EXPECT_EQ(ended[1].stream, second);
  EXPECT_TRUE((*session)->reusable());
}

TEST(Http2SessionTest, TheStreamLimitIsTheServersOnceItsSettingsCame) {
  auto session = Http2Session::make();
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)->streamLimit(), 100u);
  Server server(1, 7);
  get(**session, "/a");
  runAll(**session, server);
  EXPECT_EQ((*session)->streamLimit(), 7u);
}

}  // namespace
}  // namespace tamsevo
