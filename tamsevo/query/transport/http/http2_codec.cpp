#include "tamsevo/query/transport/http/http2_codec.h"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "tamsevo/base/kept_until_exit.h"

namespace tamsevo {
namespace {

// Frees an nghttp2 session.
struct Nghttp2SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using Nghttp2Session = std::unique_ptr<nghttp2_session, Nghttp2SessionDeleter>;

// What the client announces in its SETTINGS: no server push; the rest as the protocol sets it.
constexpr nghttp2_settings_entry kSettings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::string nghttp2Error(const char* call, int rc) {
  return std::string(call) + ": " + nghttp2_strerror(rc);
}

class Http2Codec final : public HttpCodec {
 public:
  static Result<std::unique_ptr<HttpCodec>> make();

  Status startGet(const HttpUrl& url, const std::optional<std::string>& authorization) override {
    response_ = HttpResponse{};
    headersDone_ = false;
    streamClosed_ = false;
    streamError_ = 0;
    failure_.reset();
    const std::string authority = url.hostHeader();
    std::vector<nghttp2_nv> headers = {
        header(":method", "GET"),
        header(":scheme", url.scheme),
        header(":authority", authority),
        header(":path", url.target),
        header("accept", "application/dns-message"),
    };
    if (authorization) headers.push_back(header("authorization", *authorization));
    // nghttp2 copies the header fields: the texts need to live through this call only.
    const int32_t stream = nghttp2_submit_request(session_.get(), nullptr, headers.data(),
                                                  headers.size(), nullptr, nullptr);
    if (stream < 0) return Error(nghttp2Error("nghttp2_submit_request", stream));
    stream_ = stream;
    return {};
  }

  Status takeOutput(std::string& out) override {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) return Error(nghttp2Error("nghttp2_session_mem_send", static_cast<int>(n)));
      if (n == 0) return {};
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }

  Status feed(std::span<const uint8_t> data) override {
    const ssize_t n = nghttp2_session_mem_recv(session_.get(), data.data(), data.size());
    if (failure_) return *failure_;
    if (n < 0) return Error(nghttp2Error("nghttp2_session_mem_recv", static_cast<int>(n)));
    if (!streamClosed_) return {};
    if (streamError_ != 0) {
      return Error("http2: stream closed with error code " +
                   std::string(nghttp2_http2_strerror(streamError_)));
    }
    if (!headersDone_) return Error("http2: stream closed without a response");
    return {};
  }

  Status peerClosed() override {
    peerClosed_ = true;
    if (done()) return {};
    return Error(headersDone_ ? "unexpected EOF" : "EOF");
  }

  bool done() const override { return streamClosed_ && streamError_ == 0 && headersDone_; }
  bool headersDone() const override { return headersDone_; }
  HttpResponse takeResponse() override { return std::move(response_); }
  bool reusable() const override {
    return !peerClosed_ && !goaway_ && nghttp2_session_want_read(session_.get()) != 0;
  }

 private:
  static const nghttp2_session_callbacks* callbacks();

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* self) {
    auto* codec = static_cast<Http2Codec*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != codec->stream_) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
    const std::string_view text(reinterpret_cast<const char*>(value), valueLength);
    if (key == ":status") {
      int status = 0;
      std::from_chars(text.data(), text.data() + text.size(), status);
      codec->response_.status = status;
      codec->response_.location.clear();
    } else if (key == "location" && codec->response_.status >= 200) {
      codec->response_.location = std::string(text);
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* codec = static_cast<Http2Codec*>(self);
    if (frame->hd.type == NGHTTP2_GOAWAY) codec->goaway_ = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == codec->stream_ &&
        codec->response_.status >= 200) {
      codec->headersDone_ = true;
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length,
                    void* self) {
    auto* codec = static_cast<Http2Codec*>(self);
    if (stream != codec->stream_) return 0;
    std::vector<uint8_t>& body = codec->response_.body;
    if (body.size() + length > kMaxResponseBody) {
      codec->failure_ =
          Error("body is larger than " + std::to_string(kMaxResponseBody) + " octets");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    body.insert(body.end(), data, data + length);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t errorCode, void* self) {
    auto* codec = static_cast<Http2Codec*>(self);
    if (stream != codec->stream_) return 0;
    codec->streamClosed_ = true;
    codec->streamError_ = errorCode;
    return 0;
  }

  Nghttp2Session session_;
  int32_t stream_ = -1;
  HttpResponse response_;
  bool headersDone_ = false;
  bool streamClosed_ = false;
  uint32_t streamError_ = 0;
  bool goaway_ = false;
  bool peerClosed_ = false;
  std::optional<Error> failure_;  // set by a callback that stopped the session
};

// The callbacks, set up once and shared by every session of the process (nghttp2 copies them
// into each session); sessions of other tasks may be made while the process exits. Null when
// nghttp2 had no memory for them.
const nghttp2_session_callbacks* Http2Codec::callbacks() {
  static KeptUntilExit<nghttp2_session_callbacks*> shared([] {
    nghttp2_session_callbacks* made = nullptr;
    if (nghttp2_session_callbacks_new(&made) != 0) return made;
    nghttp2_session_callbacks_set_on_header_callback(made, &Http2Codec::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, &Http2Codec::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &Http2Codec::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, &Http2Codec::onStreamClose);
    return made;
  }());
  return *shared;
}

Result<std::unique_ptr<HttpCodec>> Http2Codec::make() {
  const nghttp2_session_callbacks* shared = callbacks();
  if (shared == nullptr) return Error("nghttp2_session_callbacks_new: out of memory");
  std::unique_ptr<Http2Codec> codec(new Http2Codec());
  nghttp2_session* raw = nullptr;
  if (int rc = nghttp2_session_client_new(&raw, shared, codec.get()); rc != 0) {
    return Error(nghttp2Error("nghttp2_session_client_new", rc));
  }
  codec->session_.reset(raw);
  if (int rc = nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, kSettings, std::size(kSettings));
      rc != 0) {
    return Error(nghttp2Error("nghttp2_submit_settings", rc));
  }
  return std::unique_ptr<HttpCodec>(std::move(codec));
}

}  // namespace

Result<std::unique_ptr<HttpCodec>> makeHttp2Codec() {
  return Http2Codec::make();
}

}  // namespace tamsevo
