/*
 * Runs HTTP/3 GET requests for DNS messages, with nghttp3 handling the HTTP/3 framing on top of a
 * QUIC connection. A request's start step opens a stream and submits headers; the QUIC side then
 * passes arriving stream data to nghttp3, whose callbacks fill the single current exchange until
 * it is done or failed. Octets to send go the other way, pulled from nghttp3 and confirmed once
 * taken. The HTTP/3 session is created by the first request and again after early data is
 * rejected. Requests for another https origin go to a nested connection kept for that origin.
 */
#include "tamsevo/query/transport/http/h3_connection.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "tamsevo/log/quote.h"
#include "tamsevo/query/transport/net/time_limits.h"

namespace tamsevo {
namespace {

std::string nghttp3ErrorText(const char* call, int rv) {
  return std::string(call) + ": " + nghttp3_strerror(rv);
}

std::string h3ErrorName(uint64_t code) {
  // The longest text is 11 characters of prefix, 16 hex digits and the ending zero, 28 in all.
  // Code 256 reads H3 error 0x100.
  char text[32];
  std::snprintf(text, sizeof text, "H3 error 0x%llx", static_cast<unsigned long long>(code));
  return text;
}

// The entry only points at the two strings, so they must live until the request is submitted. With
// no flags set, nghttp3 makes its own copies then; it does not write through the pointers, which
// is why the casts hold.
nghttp3_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}

}  // namespace

// The nghttp3 callbacks, with access to the connection's inner state.
struct H3Callbacks {
  static H3Connection& of(void* user) { return *static_cast<H3Connection*>(user); }
  // True only while the current exchange is undecided, so its first outcome stands. After a body
  // has grown too large, for example, the later close of the stream does not replace that error.
  static bool ours(H3Connection& self, int64_t stream) {
    return stream == self.exchange_.stream && !self.exchange_.done && !self.exchange_.failed;
  }

  // Requests carry no body, so there is no buffer to release when their data is acknowledged.
  static int ackedStreamData(nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; }
  static int streamClose(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    H3Connection& self = of(user);
    if (ours(self, stream)) {
      self.exchange_.failed =
          Error("the stream closed before the response ended: " + h3ErrorName(code));
    }
    return 0;
  }
  static int recvData(nghttp3_conn*, int64_t stream, const uint8_t* data, size_t length, void* user,
                      void*) {
    H3Connection& self = of(user);
    // nghttp3 leaves body octets out of the count that its read call returns, so they are reported
    // here. This comes before the check below because octets that are thrown away must be credited
    // to flow control as well.
    self.quic_->consume(stream, length);
    if (!ours(self, stream)) return 0;
    std::vector<uint8_t>& body = self.exchange_.response.body;
    // A body of exactly the limit passes; one octet more fails. The callback still returns 0,
    // since any other value would make nghttp3 fail the read for the whole connection instead of
    // this one exchange.
    if (body.size() + length > kMaxResponseBody) {
      self.exchange_.failed =
          Error("body is larger than " + std::to_string(kMaxResponseBody) + " octets");
      return 0;
    }
    body.insert(body.end(), data, data + length);
    return 0;
  }
  // Reports octets that nghttp3 took in earlier but held back, such as those of a stream waiting
  // for QPACK table entries.
  static int deferredConsume(nghttp3_conn*, int64_t stream, size_t consumed, void* user, void*) {
    of(user).quic_->consume(stream, consumed);
    return 0;
  }
  static int beginHeaders(nghttp3_conn*, int64_t stream, void* user, void*) {
    H3Connection& self = of(user);
    // A final response follows any interim (1xx) one: start over.
    if (ours(self, stream)) {
      self.exchange_.response.status = 0;
      self.exchange_.response.location.clear();
    }
    return 0;
  }
  static int recvHeader(nghttp3_conn*, int64_t stream, int32_t token, nghttp3_rcbuf*,
                        nghttp3_rcbuf* value, uint8_t, void* user, void*) {
    H3Connection& self = of(user);
    if (!ours(self, stream)) return 0;
    const nghttp3_vec text = nghttp3_rcbuf_get_buf(value);
    const std::string_view view(reinterpret_cast<const char*>(text.base), text.len);
    if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
      long status = 0;
      auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), status);
      // The whole value must be a number: 200 is kept, while 200x becomes 0. A status of 0 never
      // counts as final, so such a response ends as one without headers.
      if (ec != std::errc() || end != view.data() + view.size()) status = 0;
      self.exchange_.response.status = status;
    } else if (token == NGHTTP3_QPACK_TOKEN_LOCATION) {
      self.exchange_.response.location = view;
    }
    return 0;
  }
  static int endHeaders(nghttp3_conn*, int64_t stream, int, void* user, void*) {
    H3Connection& self = of(user);
    // An interim response leaves the flag unset: after a 103 and then a 200, only the second sets
    // it.
    if (ours(self, stream) && self.exchange_.response.status >= 200) {
      self.exchange_.headersDone = true;
    }
    return 0;
  }
  static int endStream(nghttp3_conn*, int64_t stream, void* user, void*) {
    H3Connection& self = of(user);
    if (!ours(self, stream)) return 0;
    if (!self.exchange_.headersDone) {
      self.exchange_.failed = Error("the stream ended before the response's headers");
    } else {
      self.exchange_.done = true;
    }
    return 0;
  }
  static int stopSending(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    of(user).quic_->abandonStream(stream, code);
    return 0;
  }
  static int resetStream(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    of(user).quic_->abandonStream(stream, code);
    return 0;
  }
  // A GOAWAY bars new requests to this origin for good, but a request below the given stream ID
  // may still finish. With ID 8, the request on stream 4 goes on and the one on stream 8 fails.
  static int shutdown(nghttp3_conn*, int64_t id, void* user) {
    H3Connection& self = of(user);
    self.goaway_ = true;
    // Requests from the GOAWAY's stream on were not handled and never will be.
    if (ours(self, self.exchange_.stream) && self.exchange_.stream >= id) {
      self.exchange_.failed = Error("the server is going away (GOAWAY)");
    }
    return 0;
  }
};

H3Connection::H3Connection(HttpSettings settings) : settings_(std::move(settings)) {}

H3Connection::~H3Connection() = default;

Result<std::unique_ptr<H3Connection>> H3Connection::open(
    HttpSettings settings, std::shared_ptr<QuicResumption> resumption) {
  const std::string outer = "initializing http transport";
  // Parsed before the settings are moved away below. Its result is looked at only after the dial,
  // so a failed dial is reported first.
  auto origin = parseHttpUrl("https://" + settings.hostPort + "/");
  QuicConnection::Config config;
  config.alpns = {"h3"};
  config.peer = settings.peer;
  config.resumption = std::move(resumption);
  config.peerUniStreams = 8;
  // The object is on the heap before the dial because the QUIC connection is given a reference to
  // it and calls back through it.
  std::unique_ptr<H3Connection> connection(new H3Connection(std::move(settings)));
  // Setting up a connected UDP socket sends nothing; it fails only when no route leads there.
  // The QUIC handshake waits for the first request.
  auto quic = QuicConnection::dial(connection->settings_.endpoints, dialLimit(0), std::move(config),
                                   *connection);
  if (!quic.ok()) return wrap(outer, Error("HTTP1/1 and HTTP2 are not supported by this upstream"));
  if (!origin.ok()) return wrap(outer, origin.error());
  connection->origin_ = origin->origin();
  connection->quic_ = std::move(*quic);
  return connection;
}

// Creates the nghttp3 session and its three outgoing unidirectional streams: control, QPACK
// encoder and QPACK decoder. nghttp3 needs all of them bound before a request is submitted, so
// this runs ahead of the request's own stream.
Status H3Connection::startHttp() {
  nghttp3_callbacks callbacks{};
  callbacks.acked_stream_data = &H3Callbacks::ackedStreamData;
  callbacks.stream_close = &H3Callbacks::streamClose;
  callbacks.recv_data = &H3Callbacks::recvData;
  callbacks.deferred_consume = &H3Callbacks::deferredConsume;
  callbacks.begin_headers = &H3Callbacks::beginHeaders;
  callbacks.recv_header = &H3Callbacks::recvHeader;
  callbacks.end_headers = &H3Callbacks::endHeaders;
  callbacks.stop_sending = &H3Callbacks::stopSending;
  callbacks.end_stream = &H3Callbacks::endStream;
  callbacks.reset_stream = &H3Callbacks::resetStream;
  callbacks.shutdown = &H3Callbacks::shutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  nghttp3_conn* raw = nullptr;
  if (int rv = nghttp3_conn_client_new(&raw, &callbacks, &settings, nghttp3_mem_default(), this);
      rv != 0) {
    return Error(nghttp3ErrorText("nghttp3_conn_client_new", rv));
  }
  http_.reset(raw);
  auto control = quic_->openUniStream();
  if (!control.ok()) return control.error();
  if (int rv = nghttp3_conn_bind_control_stream(raw, *control); rv != 0) {
    return Error(nghttp3ErrorText("nghttp3_conn_bind_control_stream", rv));
  }
  auto encoder = quic_->openUniStream();
  if (!encoder.ok()) return encoder.error();
  auto decoder = quic_->openUniStream();
  if (!decoder.ok()) return decoder.error();
  if (int rv = nghttp3_conn_bind_qpack_streams(raw, *encoder, *decoder); rv != 0) {
    return Error(nghttp3ErrorText("nghttp3_conn_bind_qpack_streams", rv));
  }
  return {};
}

Result<HttpResponse> H3Connection::roundTrip(const HttpUrl& url, const HttpRequest& request,
                                             SteadyTime deadline) {
  const std::string authority = url.hostHeader();
  // Cleared here as well as in the start step, which can fail before it gets that far. The checks
  // after the request would otherwise read the previous exchange's flags.
  exchange_ = Exchange{};
  bool creating = false;
  Status done = quic_->request(
      [&]() -> Status {
        // Rejected early data drops the session and the exchange, so this step builds both anew
        // whenever it runs without a session.
        if (!http_) {
          if (Status started = startHttp(); !started.ok()) return started;
        }
        auto stream = quic_->openBidiStream();
        if (!stream.ok()) return stream.error();
        exchange_ = Exchange{};
        exchange_.stream = *stream;
        // Noted at submission, because the handshake may be complete by the time the response is
        // read.
        exchange_.early = quic_->inEarlyData();
        std::vector<nghttp3_nv> headers = {
            header(":method", "GET"), header(":scheme", "https"), header(":authority", authority),
            header(":path", url.target), header("accept", "application/dns-message")};
        if (request.authorization) {
          headers.push_back(header("authorization", *request.authorization));
        }
        // The null data reader means there is no body: the request ends with its headers.
        if (int rv = nghttp3_conn_submit_request(http_.get(), *stream, headers.data(),
                                                 headers.size(), nullptr, this);
            rv != 0) {
          // Marks a request that could not be built, which is worded differently from one that
          // failed on the way.
          creating = true;
          return Error(nghttp3ErrorText("nghttp3_conn_submit_request", rv));
        }
        return {};
      },
      [this] { return exchange_.done || exchange_.failed.has_value(); }, deadline);
  if (creating) return wrap("creating http request to " + settings_.addressText, done.error());
  // Once the final headers are in, a failure counts as one of reading the body; before that, as
  // one of the request.
  const std::string stage =
      (exchange_.headersDone ? "reading " : "requesting ") + settings_.addressText;
  if (!done.ok()) return wrap(stage, done.error());
  if (exchange_.failed) return wrap(stage, *exchange_.failed);
  return std::move(exchange_.response);
}

Result<HttpResponse> H3Connection::get(const HttpRequest& request, RequestDeadline deadline) {
  const std::string requesting = "requesting " + settings_.addressText;
  if (settings_.timeoutSeconds < 0) {
    // A negative time-out has run out before the first connection attempt.
    return wrap(requesting, Error("dial udp " + quic_->peerText() + ": i/o timeout", true));
  }
  auto url = parseHttpUrl(request.url);
  if (!url.ok()) return wrap("creating http request to " + settings_.addressText, url.error());
  // This comes before the check for a closed connection, so another origin stays reachable after
  // this server has sent a GOAWAY.
  if (url->origin() != origin_) return getElsewhere(*url, request, deadline);
  // Computed once, so the first attempt, the wait for the handshake and a repeat after a 425 share
  // one limit.
  const SteadyTime limit = deadline ? *deadline : quicExchangeDeadline(settings_.timeoutSeconds);
  if (goaway_ || quic_->broken()) return wrap(requesting, Error("the connection is closed"));
  auto response = roundTrip(*url, request, limit);
  // Only a request that went out as early data is repeated, and only once. A 425 to a request sent
  // after the handshake goes back to the caller as it is.
  if (response.ok() && response->status == 425 && exchange_.early) {
    // Too Early: the server wants this request after the handshake, in 1-RTT.
    if (Status ready =
            quic_->run([this] { return quic_->streamsAllowed() && !quic_->inEarlyData(); }, limit);
        !ready.ok()) {
      return wrap(requesting, ready.error());
    }
    response = roundTrip(*url, request, limit);
  }
  return response;
}

Result<HttpResponse> H3Connection::getElsewhere(const HttpUrl& url, const HttpRequest& request,
                                                RequestDeadline deadline) {
  const std::string origin = url.origin();
  // HTTP/3 carries https alone; going on in the clear over another protocol is not ours to do.
  if (url.scheme != "https") {
    return wrap("requesting " + settings_.addressText,
                Error("redirect to " + origin + " is not followed over HTTP/3"));
  }
  auto kept = std::find_if(others_.begin(), others_.end(),
                           [&](const auto& entry) { return entry.first == origin; });
  // A kept connection that can take no more requests is replaced. Its close error is dropped, as
  // it says nothing about the new request.
  if (kept != others_.end() && (kept->second->goaway_ || kept->second->quic_->broken())) {
    (void)kept->second->close();
    others_.erase(kept);
    kept = others_.end();
  }
  if (kept == others_.end()) {
    auto resolved = resolveHost(url.host, url.port, lookupDeadline(settings_.timeoutSeconds));
    if (!resolved.ok()) {
      return wrap(
          "requesting " + settings_.addressText,
          wrap("dialing " + quote(url.hostPort()), wrap("resolving hostname", resolved.error())));
    }
    // The copy keeps the time-out and the address text, so errors still name the configured
    // resolver and not the redirect's host.
    HttpSettings target = settings_;
    target.host = url.host;
    target.port = url.port;
    target.hostPort = url.hostPort();
    target.endpoints = std::move(*resolved);
    // Another host proves its own name; the trust, -s and the address's pins stay.
    target.peer.serverName = url.host;
    // A resumption state of its own, empty: the first connection to an origin sends no early
    // data, and no ticket of one origin is offered to another.
    auto made = open(std::move(target), std::make_shared<QuicResumption>());
    if (!made.ok()) return wrap("requesting " + settings_.addressText, made.error());
    others_.emplace_back(origin, std::move(*made));
    kept = others_.end() - 1;
  }
  return kept->second->get(request, deadline);
}

// One lost nested connection makes the whole count as lost, even when the main one still works.
bool H3Connection::lost() const {
  return goaway_ || quic_->lost() ||
         std::any_of(others_.begin(), others_.end(),
                     [](const auto& entry) { return entry.second->lost(); });
}

// Closes everything even when a step fails, and returns the first error. The session goes before
// the QUIC connection, so stream events raised during that close find none and do nothing.
Status H3Connection::close() {
  Status closed;
  for (auto& [origin, other] : others_) {
    if (Status done = other->close(); !done.ok() && closed.ok()) closed = done;
  }
  others_.clear();
  http_.reset();
  if (Status done = quic_->close(NGHTTP3_H3_NO_ERROR); !done.ok() && closed.ok()) closed = done;
  return closed;
}

Result<size_t> H3Connection::received(int64_t stream, std::span<const uint8_t> data, bool fin) {
  // Without a session the octets are dropped but reported as consumed.
  if (!http_) return data.size();
  // The callbacks above run inside this call. For 100 octets made up of 10 of framing and 90 of
  // body, it returns 10, and the other 90 were already reported by the body callback.
  const nghttp3_ssize consumed =
      nghttp3_conn_read_stream(http_.get(), stream, data.data(), data.size(), fin ? 1 : 0);
  if (consumed < 0)
    return Error(nghttp3ErrorText("nghttp3_conn_read_stream", static_cast<int>(consumed)));
  return static_cast<size_t>(consumed);
}

Status H3Connection::reset(int64_t stream, uint64_t code) {
  // Tells nghttp3 that no more will be read from the stream, so that it can drop the stream's
  // QPACK state.
  if (http_) (void)nghttp3_conn_shutdown_stream_read(http_.get(), stream);
  if (H3Callbacks::ours(*this, stream)) {
    exchange_.failed = Error("the server reset the stream: " + h3ErrorName(code));
  }
  return {};
}

Status H3Connection::closed(int64_t stream, uint64_t code) {
  if (!http_) return {};
  // QUIC gives 0 when a stream ends without an application error, while HTTP/3 has its own code
  // for that, 0x100.
  if (code == 0) code = NGHTTP3_H3_NO_ERROR;
  int rv = nghttp3_conn_close_stream(http_.get(), stream, code);
  // A stream nghttp3 does not know has nothing to clean up. For a known one, the close callback
  // runs here and fails the exchange if it is still undecided.
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
    return Error(nghttp3ErrorText("nghttp3_conn_close_stream", rv));
  }
  return {};
}

Status H3Connection::acked(int64_t stream, uint64_t octets) {
  if (!http_) return {};
  if (int rv = nghttp3_conn_add_ack_offset(http_.get(), stream, octets); rv != 0) {
    return Error(nghttp3ErrorText("nghttp3_conn_add_ack_offset", rv));
  }
  return {};
}

// Offers the next octets to send without using them up: the same ones come again until accepted()
// moves the offset. If 1200 of 3000 octets are accepted, the next offer for that stream starts at
// octet 1200. The pieces point into nghttp3's own buffers. A count of 0 with the end flag set
// still matters, as it closes the stream's sending side.
Result<QuicOutgoing> H3Connection::outgoing() {
  QuicOutgoing out;
  if (!http_) return out;
  std::array<nghttp3_vec, QuicOutgoing::kMaxVecs> vecs{};
  int fin = 0;
  const nghttp3_ssize count =
      nghttp3_conn_writev_stream(http_.get(), &out.stream, &fin, vecs.data(), vecs.size());
  if (count < 0)
    return Error(nghttp3ErrorText("nghttp3_conn_writev_stream", static_cast<int>(count)));
  out.count = static_cast<size_t>(count);
  for (size_t i = 0; i < out.count; ++i) out.vecs[i] = {vecs[i].base, vecs[i].len};
  out.fin = fin != 0;
  return out;
}

Status H3Connection::accepted(int64_t stream, size_t octets) {
  if (!http_) return {};
  if (int rv = nghttp3_conn_add_write_offset(http_.get(), stream, octets); rv != 0) {
    return Error(nghttp3ErrorText("nghttp3_conn_add_write_offset", rv));
  }
  return {};
}

// Keeps nghttp3 from offering this stream's data, so that others get their turn, until unblocked()
// is called for it.
void H3Connection::blocked(int64_t stream) {
  if (http_) nghttp3_conn_block_stream(http_.get(), stream);
}

Status H3Connection::unblocked(int64_t stream) {
  if (!http_) return {};
  if (int rv = nghttp3_conn_unblock_stream(http_.get(), stream); rv != 0) {
    return Error(nghttp3ErrorText("nghttp3_conn_unblock_stream", rv));
  }
  return {};
}

// With the session gone, the stream callbacks do nothing until a request's start step creates a
// new one.
void H3Connection::earlyDataRejected() {
  // The streams of the HTTP/3 session are gone with the early data: it starts over.
  http_.reset();
  exchange_ = Exchange{};
}

}  // namespace tamsevo
