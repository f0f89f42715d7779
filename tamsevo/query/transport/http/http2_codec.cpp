/*
 * Fits an HTTP/2 session, which can carry many streams, to the codec interface of one GET at a
 * time. startGet() opens a stream and remembers its id; takeOutput() and feed() then collect the
 * streams that ended and keep the one with that id. From there done(), headersDone() and
 * takeResponse() answer.
 */
#include "tamsevo/query/transport/http/http2_codec.h"

#include <utility>

#include "tamsevo/query/transport/http/http2_session.h"

namespace tamsevo {
namespace {

// One GET at a time on a session that could carry many.
class Http2Codec final : public HttpCodec {
 public:
  explicit Http2Codec(std::unique_ptr<Http2Session> session) : session_(std::move(session)) {}

  Status startGet(const HttpUrl& url, const std::optional<std::string>& authorization) override {
    ended_.reset();
    auto stream = session_->startGet(url, authorization);
    if (!stream.ok()) return stream.error();
    stream_ = *stream;
    return {};
  }

  Status takeOutput(std::string& out) override {
    Status taken = session_->takeOutput(out);
    // Streams can end while sending too, as nghttp2 closes a stream once its reset goes out.
    takeEnded();
    return taken;
  }

  Status feed(std::span<const uint8_t> data) override {
    Status fed = session_->feed(data);
    // Collected even when feed() failed, since the stream may have ended before the error; its own
    // error is then the one reported.
    takeEnded();
    if (ended_ && !ended_->response.ok()) return ended_->response.error();
    return fed;
  }

  Status peerClosed() override {
    peerClosed_ = true;
    if (done()) return {};
    return Error(headersDone() ? "unexpected EOF" : "EOF");
  }

  bool done() const override { return ended_ && ended_->response.ok(); }
  bool headersDone() const override {
    // The session forgets a stream when it ends, so the flag is read from the kept ending from
    // then on.
    return ended_ ? ended_->headersDone : session_->headersDone(stream_);
  }
  // Needs done() to be true: ended_ and its response are read without a check.
  HttpResponse takeResponse() override { return std::move(*ended_->response); }
  bool reusable() const override { return !peerClosed_ && session_->reusable(); }

 private:
  // Keeps how this GET's stream ended; any other stream is none of this codec's.
  void takeEnded() {
    session_->takeEnded(ending_);
    for (Http2Session::Ended& ended : ending_) {
      if (ended.stream == stream_) ended_ = std::move(ended);
    }
  }

  std::unique_ptr<Http2Session> session_;
  int32_t stream_ = -1;
  std::optional<Http2Session::Ended> ended_;
  std::vector<Http2Session::Ended> ending_;
  bool peerClosed_ = false;
};

}  // namespace

Result<std::unique_ptr<HttpCodec>> makeHttp2Codec() {
  auto session = Http2Session::make();
  if (!session.ok()) return session.error();
  return std::unique_ptr<HttpCodec>(std::make_unique<Http2Codec>(std::move(*session)));
}

}  // namespace tamsevo
