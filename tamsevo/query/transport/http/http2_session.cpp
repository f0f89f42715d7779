/*
 * Runs GETs as streams of one nghttp2 client session, without doing any I/O itself. startGet()
 * submits a request and lists the stream in streams_; the caller sends what takeOutput() gives and
 * passes what it receives to feed(). Inside these calls nghttp2 invokes the callbacks, which fill
 * the listed stream's response and, when it ends, move it from streams_ to ended_ for takeEnded().
 * A stream missing from streams_ is ignored by the callbacks, which is how cancelled and oversized
 * ones stay silent.
 */
#include "tamsevo/query/transport/http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <string_view>

#include "tamsevo/base/kept_until_exit.h"

namespace tamsevo {
namespace {

// What the client announces in its SETTINGS: no server push; the rest as the protocol sets it.
constexpr nghttp2_settings_entry kSettings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};

// nghttp2_nv has non-const pointers, hence the const_casts. Only pointers are stored, so both
// texts must outlive the use of the result.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::string nghttp2Error(const char* call, int rc) {
  return std::string(call) + ": " + nghttp2_strerror(rc);
}

}  // namespace

// nghttp2's callbacks, set up once and shared by every session of the process (nghttp2 copies
// them into each session); sessions of other tasks may be made while the process exits.
struct Http2Callbacks {
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* self) {
    // Header fields also arrive for other frame types, such as PUSH_PROMISE; those are no part of
    // a response.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Session::Stream* stream = static_cast<Http2Session*>(self)->find(frame->hd.stream_id);
    // Frames can still arrive for a stream already cancelled or given up. Returning 0 lets the
    // session go on, whereas an error from a callback would end it for all streams.
    if (stream == nullptr) return 0;
    HttpResponse& response = stream->response;
    const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
    const std::string_view text(reinterpret_cast<const char*>(value), valueLength);
    // Pseudo-header fields come before the others, so the status is known by the time a location
    // is read. Each header block with a status replaces that of the interim response before it.
    if (key == ":status") {
      int status = 0;
      std::from_chars(text.data(), text.data() + text.size(), status);
      response.status = status;
      response.location.clear();
    } else if (key == "location" && response.status >= 200) {
      response.location = std::string(text);
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* session = static_cast<Http2Session*>(self);
    // Only new streams are barred by this, through reusable(); those already open may still
    // finish.
    if (frame->hd.type == NGHTTP2_GOAWAY) session->goaway_ = true;
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Session::Stream* stream = session->find(frame->hd.stream_id);
    // An interim response (1xx) also ends a HEADERS frame, but the final header block is still to
    // come.
    if (stream != nullptr && stream->response.status >= 200) stream->headersDone = true;
    return 0;
  }

  static int onData(nghttp2_session* raw, uint8_t, int32_t id, const uint8_t* data, size_t length,
                    void* self) {
    auto* session = static_cast<Http2Session*>(self);
    Http2Session::Stream* stream = session->find(id);
    if (stream == nullptr) return 0;
    std::vector<uint8_t>& body = stream->response.body;
    if (body.size() + length > kMaxResponseBody) {
      // This stream alone ends, at once; the others on the connection go on.
      session->ended_.push_back(
          {id, Error("body is larger than " + std::to_string(kMaxResponseBody) + " octets"),
           stream->headersDone});
      // With the stream off the list, the close callback that follows the reset finds nothing and
      // does not report it a second time. The reset itself is only queued and leaves with the next
      // takeOutput().
      session->remove(*stream);
      nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    body.insert(body.end(), data, data + length);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self) {
    auto* session = static_cast<Http2Session*>(self);
    Http2Session::Stream* found = session->find(id);
    if (found == nullptr) return 0;
    Http2Session::Stream& stream = *found;
    Http2Session::Ended ended{id, HttpResponse{}, stream.headersDone};
    if (errorCode != NGHTTP2_NO_ERROR) {
      ended.response = Error("http2: stream closed with error code " +
                             std::string(nghttp2_http2_strerror(errorCode)));
    } else if (!stream.headersDone) {
      ended.response = Error("http2: stream closed without a response");
    } else {
      ended.response = std::move(stream.response);
    }
    session->ended_.push_back(std::move(ended));
    // Comes last, as the stream reference may point to another stream, or to none, afterwards.
    session->remove(stream);
    return 0;
  }

  // Null when nghttp2 had no memory for them.
  static const nghttp2_session_callbacks* shared() {
    // The static is initialized once, even when several threads arrive together. A failure is kept
    // as well: the null stays, and each later make() reports it.
    static KeptUntilExit<nghttp2_session_callbacks*> made([] {
      nghttp2_session_callbacks* callbacks = nullptr;
      if (nghttp2_session_callbacks_new(&callbacks) != 0) return callbacks;
      nghttp2_session_callbacks_set_on_header_callback(callbacks, &onHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onFrame);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &onData);
      nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &onStreamClose);
      return callbacks;
    }());
    return *made;
  }
};

void Http2Session::SessionDeleter::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

Result<std::unique_ptr<Http2Session>> Http2Session::make() {
  const nghttp2_session_callbacks* callbacks = Http2Callbacks::shared();
  if (callbacks == nullptr) return Error("nghttp2_session_callbacks_new: out of memory");
  std::unique_ptr<Http2Session> made(new Http2Session());
  nghttp2_session* raw = nullptr;
  // The session's address is handed to nghttp2 as the callbacks' self, so the object must not
  // move; it is held by unique_ptr and cannot be copied.
  if (int rc = nghttp2_session_client_new(&raw, callbacks, made.get()); rc != 0) {
    return Error(nghttp2Error("nghttp2_session_client_new", rc));
  }
  made->session_.reset(raw);
  // This only queues the SETTINGS; they leave with the first takeOutput().
  if (int rc = nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, kSettings, std::size(kSettings));
      rc != 0) {
    return Error(nghttp2Error("nghttp2_submit_settings", rc));
  }
  return made;
}

Http2Session::~Http2Session() = default;

// The pointer holds only until streams_ next changes, since adding a stream may reallocate the
// list and remove() moves entries.
Http2Session::Stream* Http2Session::find(int32_t stream) {
  for (Stream& one : streams_) {
    if (one.id == stream) return &one;
  }
  return nullptr;
}

void Http2Session::remove(Stream& stream) {
  // The test avoids moving the last stream onto itself. Of streams 1, 3 and 5, removing 1 leaves 5
  // and 3, so the list keeps no order.
  if (&stream != &streams_.back()) stream = std::move(streams_.back());
  streams_.pop_back();
}

Result<int32_t> Http2Session::startGet(const HttpUrl& url,
                                       const std::optional<std::string>& authorization) {
  const std::string authority = url.hostHeader();
  // A named string, so that the ternary below yields a reference to something that lives on; a
  // temporary would be gone before nghttp2 reads the view.
  const std::string none;
  // The authorization field stands last so that it can be left out by passing a count one lower, 5
  // instead of 6.
  nghttp2_nv headers[] = {
      header(":method", "GET"),
      header(":scheme", url.scheme),
      header(":authority", authority),
      header(":path", url.target),
      header("accept", "application/dns-message"),
      header("authorization", authorization ? *authorization : none),
  };
  // nghttp2 copies the header fields: the texts need to live through this call only.
  const int32_t stream =
      nghttp2_submit_request(session_.get(), nullptr, headers,
                             authorization ? std::size(headers) : std::size(headers) - 1,
                             nullptr, nullptr);
  // A negative result is an nghttp2 error code, anything else the new stream's id.
  if (stream < 0) return Error(nghttp2Error("nghttp2_submit_request", stream));
  streams_.push_back({stream, {}, false});
  return stream;
}

void Http2Session::cancel(int32_t stream) {
  Stream* found = find(stream);
  if (found == nullptr) return;
  // Taken off the list before the reset, so that its closing is not recorded in ended_.
  remove(*found);
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

Status Http2Session::takeOutput(std::string& out) {
  for (;;) {
    const uint8_t* data = nullptr;
    // Each call gives one piece, valid only until the next call, so it is copied at once; zero
    // means that nothing is left to send for now.
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return Error(nghttp2Error("nghttp2_session_mem_send", static_cast<int>(n)));
    if (n == 0) return {};
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

Status Http2Session::feed(std::span<const uint8_t> data) {
  const ssize_t n = nghttp2_session_mem_recv(session_.get(), data.data(), data.size());
  if (n < 0) return Error(nghttp2Error("nghttp2_session_mem_recv", static_cast<int>(n)));
  return {};
}

void Http2Session::takeEnded(std::vector<Ended>& ended) {
  ended.clear();
  // Swapping hands the caller's emptied vector back to the session, so its allocation is used
  // again for later endings.
  ended.swap(ended_);
}

bool Http2Session::headersDone(int32_t stream) const {
  for (const Stream& one : streams_) {
    if (one.id == stream) return one.headersDone;
  }
  // A stream that has ended is no longer listed and gives false here; its flag is then in its
  // Ended entry.
  return false;
}

size_t Http2Session::streamLimit() const {
  return nghttp2_session_get_remote_settings(session_.get(),
                                             NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool Http2Session::reusable() const {
  // nghttp2 stops wanting to read once the session is being terminated, which can happen without a
  // GOAWAY from the peer.
  return !goaway_ && nghttp2_session_want_read(session_.get()) != 0;
}

}  // namespace tamsevo
