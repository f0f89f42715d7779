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

namespace tamsevo {
namespace {

// Answers each GET with its path as the body once `expected` GETs arrived, the last one first.
// "/reset" is reset, "/large" gets a body beyond what a DNS message can be.
struct Server {
  size_t expected = 0;
  uint32_t streamLimit = 100;
  std::map<int32_t, std::string> paths;  // by stream
  std::map<int32_t, std::string> bodies;
  std::map<int32_t, size_t> sent;
  nghttp2_session* session = nullptr;

  explicit Server(size_t gets, uint32_t limit = 100) : expected(gets), streamLimit(limit) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
           const uint8_t* value, size_t valueLength, uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":path") {
            static_cast<Server*>(self)->paths[frame->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(value), valueLength);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          auto* server = static_cast<Server*>(self);
          if (frame->hd.type == NGHTTP2_HEADERS && server->paths.size() == server->expected &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            server->respondAll();
          }
          return 0;
        });
    nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, streamLimit}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~Server() { nghttp2_session_del(session); }

  void respondAll() {
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      const int32_t stream = it->first;
      if (it->second == "/reset") {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
        continue;
      }
      bodies[stream] = it->second == "/large" ? std::string((1 << 20) + 1, 'x') : it->second;
      static const char status[] = "200";
      nghttp2_nv fields[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(status)), 7, 3,
                              NGHTTP2_NV_FLAG_NONE}};
      nghttp2_data_provider provider{};
      provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                                  uint32_t* flags, nghttp2_data_source*, void* self) -> ssize_t {
        auto* server = static_cast<Server*>(self);
        const std::string& body = server->bodies[id];
        size_t& sent = server->sent[id];
        const size_t count = std::min(length, body.size() - sent);
        std::copy_n(body.data() + sent, count, buf);
        sent += count;
        if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
      };
      nghttp2_submit_response(session, stream, fields, 1, &provider);
    }
  }

  std::string exchange(const std::string& fromClient) {
    nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(fromClient.data()),
                             fromClient.size());
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) return out;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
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
    for (auto& one : session.takeEnded()) ended.push_back(std::move(one));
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
