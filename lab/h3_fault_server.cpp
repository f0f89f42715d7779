// A small DNS-over-HTTPS server over HTTP/3 for the end-to-end tests, on ngtcp2 and nghttp3
// with GnuTLS (the QUIC side is quic_lab_server.h): it answers GET /...?dns=BASE64URL by asking
// a plain DNS server on 127.0.0.1 (the Knot lab) over UDP, or misbehaves in one of the fault
// modes. Single-threaded; it serves until SIGTERM. Once it listens it prints "ready HOST PORT";
// with --record FILE it appends one JSON line per request: authority, host, path, whether it
// carried an Authorization header, whether it came as early data, whether the TLS session was
// resumed, the status answered (0 for none), the fault applied and the query's octets as hex.
//
//   tamsevo_h3_fault_server --cert PEM --key PEM --upstream PORT [--listen HOST]... [--port P]
//                           [--mode MODE] [--every N] [--times K] [--location URL]
//                           [--status CODE] [--no-resumption] [--record FILE]
//
// A request is "selected" when its query is the Nth, 2Nth, ... distinct query (--every,
// default 1) and this is one of its first K arrivals (--times, default 1; 0: every arrival), so
// a query sent again on a new connection is answered unless K says otherwise. Modes:
//   answer          the upstream's reply, status 200
//   425             every request that came as early data: status 425 (Too Early); a
//                   selected request that did not: the stream is reset (H3_INTERNAL_ERROR), so
//                   that the client's next connection resumes the session with early data
//   goaway          a selected request: no answer, GOAWAY, then CONNECTION_CLOSE (H3_NO_ERROR)
//   reset           a selected request: the connection is dropped and the client's packet is
//                   answered with a stateless reset
//   close-mid-reply a selected request: status 200 with the whole length announced, half of
//                   the body, then CONNECTION_CLOSE (H3_INTERNAL_ERROR)
//   redirect        every request: status --status (default 307) with Location --location
//                   followed by the request's path and query (another origin, for instance)
//   redirect-loop   every request: as redirect, to --location or, without one, to this
//                   server's own URL for the request (each request redirected to itself)
// --no-resumption gives every connection a new ticket key, so no ticket is ever accepted.
#include <nghttp3/nghttp3.h>

#include <fstream>
#include <optional>
#include <set>

#include "quic_lab_server.h"

namespace {

struct Options : lab::ServerOptions {
  std::string location;
  int times = 1;
  int status = 307;
};

Options options;

const std::set<std::string> kModes = {"answer",          "425",      "goaway",       "reset",
                                      "close-mid-reply", "redirect", "redirect-loop"};

// How often each query arrived, and whether it is one of the selected ones.
struct Arrivals {
  int count = 0;
  bool chosen = false;
};
std::map<std::vector<uint8_t>, Arrivals> arrivals;
uint64_t distinct = 0;

bool selected(const std::vector<uint8_t>& query) {
  Arrivals& a = arrivals[query];
  if (a.count++ == 0) a.chosen = ++distinct % options.every == 0;
  return a.chosen && (options.times == 0 || a.count <= options.times);
}

// The octets of a base64url text without padding; nullopt when it is not one.
std::optional<std::vector<uint8_t>> base64url(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int held = 0;
  for (char ch : text) {
    int value;
    if (ch >= 'A' && ch <= 'Z')
      value = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      value = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      value = ch - '0' + 52;
    else if (ch == '-')
      value = 62;
    else if (ch == '_')
      value = 63;
    else
      return std::nullopt;
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
    }
  }
  return out;
}

// The "dns" parameter of a path's query part, decoded.
std::optional<std::vector<uint8_t>> dnsParameter(const std::string& path) {
  const size_t question = path.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(path).substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 4) == "dns=") return base64url(pair.substr(4));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

nghttp3_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}

struct Request {
  std::string authority, host, path;
  bool authorization = false;
  bool early = false;
  // The response; its texts and body stay here until the stream closes, since nghttp3 sends
  // from them without a copy.
  std::vector<std::string> texts;
  std::vector<uint8_t> body;
  size_t bodyLimit = 0;  // how much of the body goes out
  bool bodyGiven = false;
};

class H3Peer : public lab::QuicPeer {
 public:
  ~H3Peer() override {
    if (http_) nghttp3_conn_del(http_);
  }

  int streamData(int64_t id, const uint8_t* data, size_t length, bool fin, bool early) override {
    if (!http_ && !startHttp()) {
      closeWith = NGHTTP3_H3_INTERNAL_ERROR;
      return 0;
    }
    if (early && ngtcp2_is_bidi_stream(id)) requests_[id].early = true;
    const nghttp3_ssize consumed = nghttp3_conn_read_stream(http_, id, data, length, fin);
    if (consumed < 0) {
      std::fprintf(stderr, "nghttp3_conn_read_stream: %s\n",
                   nghttp3_strerror(static_cast<int>(consumed)));
      closeWith = nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed));
      return 0;
    }
    consume(id, consumed);
    return 0;
  }

  lab::Outgoing outgoing() override {
    lab::Outgoing out;
    if (!http_ || ngtcp2_conn_get_max_data_left(conn) == 0) return out;
    std::array<nghttp3_vec, 16> vecs{};
    int fin = 0;
    const nghttp3_ssize count =
        nghttp3_conn_writev_stream(http_, &out.stream, &fin, vecs.data(), vecs.size());
    if (count < 0) {
      closeWith = nghttp3_err_infer_quic_app_error_code(static_cast<int>(count));
      out.stream = -1;
      return out;
    }
    out.count = static_cast<size_t>(count);
    for (size_t i = 0; i < out.count; ++i) out.vecs[i] = {vecs[i].base, vecs[i].len};
    out.fin = fin != 0;
    return out;
  }

  void accepted(int64_t id, size_t octets) override {
    if (http_) nghttp3_conn_add_write_offset(http_, id, octets);
  }
  void blocked(int64_t id, bool shut) override {
    if (!http_) return;
    if (shut) {
      nghttp3_conn_shutdown_stream_write(http_, id);
    } else {
      nghttp3_conn_block_stream(http_, id);
    }
  }
  void unblocked(int64_t id) override {
    if (http_) nghttp3_conn_unblock_stream(http_, id);
  }
  void acked(int64_t id, uint64_t octets) override {
    if (http_) nghttp3_conn_add_ack_offset(http_, id, octets);
  }
  void streamClosed(int64_t id, uint64_t code) override {
    if (http_) nghttp3_conn_close_stream(http_, id, code ? code : NGHTTP3_H3_NO_ERROR);
    requests_.erase(id);
  }
  void streamReset(int64_t id) override {
    if (http_) nghttp3_conn_shutdown_stream_read(http_, id);
  }
  void handshakeCompleted() override {
    if (!http_ && !startHttp()) closeWith = NGHTTP3_H3_INTERNAL_ERROR;
  }

 private:
  void consume(int64_t id, size_t octets) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, octets);
    ngtcp2_conn_extend_max_offset(conn, octets);
  }

  bool startHttp() {
    nghttp3_callbacks callbacks{};
    callbacks.stream_close = [](nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; };
    callbacks.deferred_consume = [](nghttp3_conn*, int64_t id, size_t consumed, void* user, void*) {
      static_cast<H3Peer*>(user)->consume(id, consumed);
      return 0;
    };
    callbacks.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t*, size_t length, void* user,
                             void*) {
      static_cast<H3Peer*>(user)->consume(id, length);
      return 0;
    };
    callbacks.recv_header = [](nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf*,
                               nghttp3_rcbuf* value, uint8_t, void* user, void*) {
      const nghttp3_vec text = nghttp3_rcbuf_get_buf(value);
      std::string view(reinterpret_cast<const char*>(text.base), text.len);
      Request& r = static_cast<H3Peer*>(user)->requests_[id];
      if (token == NGHTTP3_QPACK_TOKEN__AUTHORITY) r.authority = view;
      if (token == NGHTTP3_QPACK_TOKEN_HOST) r.host = view;
      if (token == NGHTTP3_QPACK_TOKEN__PATH) r.path = view;
      if (token == NGHTTP3_QPACK_TOKEN_AUTHORIZATION) r.authorization = true;
      return 0;
    };
    callbacks.end_stream = [](nghttp3_conn*, int64_t id, void* user, void*) {
      static_cast<H3Peer*>(user)->respond(id);
      return 0;
    };
    callbacks.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_write(static_cast<H3Peer*>(user)->conn, id, code);
      return 0;
    };
    callbacks.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_write(static_cast<H3Peer*>(user)->conn, id, code);
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_server_new(&http_, &callbacks, &settings, nghttp3_mem_default(), this) != 0) {
      return false;
    }
    nghttp3_conn_set_max_client_streams_bidi(http_, 100);
    int64_t control, encoder, decoder;
    if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &decoder, nullptr) != 0) {
      return false;
    }
    return nghttp3_conn_bind_control_stream(http_, control) == 0 &&
           nghttp3_conn_bind_qpack_streams(http_, encoder, decoder) == 0;
  }

  void record(const Request& r, int status, const std::string& fault,
              const std::vector<uint8_t>& query) {
    if (options.record.empty()) return;
    std::ofstream out(options.record, std::ios::app);
    out << "{\"authority\": " << lab::jsonString(r.authority)
        << ", \"host\": " << lab::jsonString(r.host) << ", \"path\": " << lab::jsonString(r.path)
        << ", \"authorization\": " << (r.authorization ? "true" : "false")
        << ", \"early\": " << (r.early ? "true" : "false")
        << ", \"resumed\": " << (resumed() ? "true" : "false") << ", \"status\": " << status
        << ", \"fault\": " << lab::jsonString(fault) << ", \"query\": \"" << lab::hex(query)
        << "\"}\n";
  }

  // Sends the status line and headers; with a body, the first bodyLimit octets of it.
  void submit(int64_t id, Request& r, int status,
              std::vector<std::pair<std::string, std::string>> fields) {
    r.texts = {":status", std::to_string(status)};
    for (auto& [name, value] : fields) {
      r.texts.push_back(name);
      r.texts.push_back(value);
    }
    std::vector<nghttp3_nv> nva;
    for (size_t i = 0; i + 1 < r.texts.size(); i += 2) {
      nva.push_back(header(r.texts[i], r.texts[i + 1]));
    }
    nghttp3_data_reader reader{[](nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t,
                                  uint32_t* flags, void* user, void*) -> nghttp3_ssize {
      auto& requests = static_cast<H3Peer*>(user)->requests_;
      auto found = requests.find(id);
      if (found == requests.end()) {
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        return 0;
      }
      Request& req = found->second;
      if (req.bodyGiven) return NGHTTP3_ERR_WOULDBLOCK;
      req.bodyGiven = true;
      vec[0] = {req.body.data(), req.bodyLimit};
      if (req.bodyLimit == req.body.size()) *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 1;
    }};
    nghttp3_conn_submit_response(http_, id, nva.data(), nva.size(),
                                 r.body.empty() ? nullptr : &reader);
  }

  void respond(int64_t id) {
    Request& r = requests_[id];
    const std::vector<uint8_t> query = dnsParameter(r.path).value_or(std::vector<uint8_t>{});
    if (query.size() < 12) {
      record(r, 400, "answer", query);
      submit(id, r, 400, {});
      return;
    }
    const std::string& mode = options.mode;
    if (mode == "redirect" || mode == "redirect-loop") {
      std::string target = options.location;
      if (target.empty()) target = "https://" + (r.authority.empty() ? r.host : r.authority);
      record(r, options.status, mode, query);
      submit(id, r, options.status, {{"location", target + r.path}});
      return;
    }
    if (mode == "425" && r.early) {
      record(r, 425, mode, query);
      submit(id, r, 425, {});
      return;
    }
    const bool fault = mode != "answer" && selected(query);
    record(r, fault && mode != "close-mid-reply" ? 0 : 200, fault ? mode : "answer", query);
    if (fault && mode == "425") {
      ngtcp2_conn_shutdown_stream(conn, id, NGHTTP3_H3_INTERNAL_ERROR);
      return;
    }
    if (fault && mode == "goaway") {
      nghttp3_conn_submit_shutdown_notice(http_);
      nghttp3_conn_shutdown(http_);
      closeWith = NGHTTP3_H3_NO_ERROR;
      return;
    }
    if (fault && mode == "reset") {
      statelessReset = true;
      return;
    }
    r.body = lab::forward(options.upstream, query);
    if (r.body.size() < 12) {
      r.body.clear();
      submit(id, r, 502, {});
      return;
    }
    r.bodyLimit = r.body.size();
    if (fault && mode == "close-mid-reply") {
      r.bodyLimit = r.body.size() / 2;
      closeWith = NGHTTP3_H3_INTERNAL_ERROR;
    }
    submit(id, r, 200,
           {{"content-type", "application/dns-message"},
            {"content-length", std::to_string(r.body.size())}});
  }

  nghttp3_conn* http_ = nullptr;
  std::map<int64_t, Request> requests_;
};

bool parse(int argc, char** argv) {
  const bool parsed = lab::parseOptions(argc, argv, kModes, options,
                                        [](const std::string& flag, const std::string& value) {
                                          if (flag == "--times")
                                            options.times = std::max(0, std::stoi(value));
                                          else if (flag == "--location")
                                            options.location = value;
                                          else if (flag == "--status")
                                            options.status = std::stoi(value);
                                          else
                                            return false;
                                          return true;
                                        });
  if (!parsed) return false;
  if (options.mode == "redirect" && options.location.empty()) {
    std::fprintf(stderr, "--mode redirect needs --location\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) return 2;
  // The client's control stream and its two QPACK streams, and room to spare.
  return lab::run(options, {"h3"}, {.peerUniStreams = 8},
                  [] { return std::make_unique<H3Peer>(); });
}
