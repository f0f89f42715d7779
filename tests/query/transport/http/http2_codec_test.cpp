// The HTTP/2 codec against an nghttp2 server session in the test: the request's header fields,
// and how responses, resets, GOAWAY and oversized bodies end a GET.
#include "tamsevo/query/transport/http/http2_codec.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <string_view>

namespace tamsevo {
namespace {

// A scripted server: records the request's header fields and answers as its case says.
struct Server {
  enum class Answer { Respond, Reset, RespondThenGoaway };
  Answer answer = Answer::Respond;
  std::string status = "200";
  std::string location;
  std::string body;
  size_t sent = 0;
  int32_t stream = 0;
  std::map<std::string, std::string> headers;
  nghttp2_session* session = nullptr;

  Server() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
           const uint8_t* value, size_t valueLength, uint8_t, void* self) {
          auto* server = static_cast<Server*>(self);
          server->stream = frame->hd.stream_id;
          server->headers[std::string(reinterpret_cast<const char*>(name), nameLength)] =
              std::string(reinterpret_cast<const char*>(value), valueLength);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          auto* server = static_cast<Server*>(self);
          if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            server->respond();
          }
          return 0;
        });
    nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Server() { nghttp2_session_del(session); }

  void respond() {
    if (answer == Answer::Reset) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    std::vector<nghttp2_nv> fields = {field(":status", status)};
    if (!location.empty()) fields.push_back(field("location", location));
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source*, void* self) -> ssize_t {
      auto* server = static_cast<Server*>(self);
      const size_t count = std::min(length, server->body.size() - server->sent);
      std::copy_n(server->body.data() + server->sent, count, buf);
      server->sent += count;
      if (server->sent == server->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    nghttp2_submit_response(session, stream, fields.data(), fields.size(), &provider);
    if (answer == Answer::RespondThenGoaway) {
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }

  // The field points into name and value: both must outlive the submission (a literal name and
  // a member value do).
  static nghttp2_nv field(std::string_view name, std::string_view value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  // Takes the client's octets; gives the server's.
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
  EXPECT_EQ(server.headers, expected);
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
