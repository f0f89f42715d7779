/*
 * Wraps an nghttp2 server session that touches no socket: feed() runs the client's octets through
 * it, which fills the header maps and calls the test's handler from inside that call. The handler,
 * or the test later, queues frames with respond(), reset() or goaway(), and they leave when
 * output() drains the session. Response bodies stay in the peer because nghttp2 reads them while
 * draining, not when they are submitted.
 */
#include "tests/query/transport/http/h2_test_peer.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tamsevo::testing_http {
namespace {

// The field points into name and value: both must outlive the submission, which copies them.
nghttp2_nv field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The session keeps this object's address as its user data, and the captureless callbacks get back
// to the peer through it.
H2TestPeer::H2TestPeer(OnRequest onRequest, uint32_t streamLimit)
    : onRequest_(std::move(onRequest)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks,
      [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
         const uint8_t* value, size_t valueLength, uint8_t, void* self) {
        // A field name repeated in one request keeps its last value.
        static_cast<H2TestPeer*>(self)
            ->fields_[frame->hd.stream_id][std::string(reinterpret_cast<const char*>(name),
                                                       nameLength)] =
            std::string(reinterpret_cast<const char*>(value), valueLength);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
        // A request that ends with a DATA frame is not reported. The count rises first, so the
        // handler sees its own request included.
        if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          auto* peer = static_cast<H2TestPeer*>(self);
          ++peer->requests_;
          peer->onRequest_(*peer, frame->hd.stream_id);
        }
        return 0;
      });
  nghttp2_session_server_new(&session_, callbacks, this);
  // The session has its own copy of the callbacks by now.
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, streamLimit}};
  // HTTP/2 wants SETTINGS as the server's first frame; queued here, it leads the first output().
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
}

H2TestPeer::~H2TestPeer() {
  nghttp2_session_del(session_);
}

void H2TestPeer::respond(int32_t stream, const std::string& status, std::string body,
                         const std::string& location) {
  // Stored before submitting, since the callback below reads it after respond() has returned.
  bodies_[stream] = std::move(body);
  std::vector<nghttp2_nv> fields = {field(":status", status)};
  if (!location.empty()) fields.push_back(field("location", location));
  nghttp2_data_provider provider{};
  provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* self) -> ssize_t {
    auto* peer = static_cast<H2TestPeer*>(self);
    const std::string& data = peer->bodies_[id];
    size_t& done = peer->sent_[id];
    // Continues where the last call stopped: 20000 octets read with a length of 16384 go as 16384
    // and then 3616, the second with EOF. An empty body gives 0 and EOF at once.
    const size_t count = std::min(length, data.size() - done);
    std::copy_n(data.data() + done, count, buf);
    done += count;
    if (done == data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  };
  nghttp2_submit_response(session_, stream, fields.data(), fields.size(), &provider);
}

void H2TestPeer::reset(int32_t stream, uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code);
}

// Streams above lastStream count as not processed: with 1, a request on stream 3 may be sent again
// elsewhere.
void H2TestPeer::goaway(int32_t lastStream) {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastStream, NGHTTP2_NO_ERROR, nullptr, 0);
}

bool H2TestPeer::feed(std::string_view data) {
  // A negative result is a session error; otherwise it is the number of octets taken.
  return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                  data.size()) >= 0;
}

std::string H2TestPeer::output() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    // The pointer holds until the next call, so each piece is copied first. Zero means nothing is
    // left to send, and an error also ends the loop with what was gathered.
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return out;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

}  // namespace tamsevo::testing_http
