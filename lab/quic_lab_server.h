// The QUIC side of the lab's own QUIC servers, on ngtcp2's server API with GnuTLS: the options
// they share, the TLS 1.3 set-up with session tickets and early data, one connection per client
// address, the packet loop, the write loop and stateless resets. An application (DNS over QUIC
// framing, HTTP/3) derives from QuicPeer and says what each stream carries. Single-threaded;
// header-only, for the lab servers alone.
#pragma once

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lab {

inline volatile sig_atomic_t stopping = 0;

inline ngtcp2_tstamp now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void randomBytes(uint8_t* dest, size_t length) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

inline std::string hex(const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A JSON string literal of text (ASCII control characters escaped).
inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
      out += escaped;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// The options every lab QUIC server takes; a server with more derives from it.
struct ServerOptions {
  std::vector<std::string> listen;  // the addresses, all on one port
  int port = 0;                     // 0: a free one
  std::string cert, key, record, mode = "answer";
  int upstream = 0;  // the plain DNS server's port on 127.0.0.1
  int every = 1;     // the fault goes to every Nth distinct query
  bool noResumption = false;
};

// A server's own option: false when the flag is not one of them.
using ExtraOption = std::function<bool(const std::string& flag, const std::string& value)>;

// Reads the command line into options (--listen defaults to 127.0.0.1), handing a flag it does
// not know, with its value, to extra. False, with a message on stderr, when a flag is unknown
// or has no value, or the mode is not one of modes.
inline bool parseOptions(int argc, char** argv, const std::set<std::string>& modes,
                         ServerOptions& options, const ExtraOption& extra) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--no-resumption") {
      options.noResumption = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (flag == "--listen")
      options.listen.push_back(value);
    else if (flag == "--port")
      options.port = std::stoi(value);
    else if (flag == "--cert")
      options.cert = value;
    else if (flag == "--key")
      options.key = value;
    else if (flag == "--upstream")
      options.upstream = std::stoi(value);
    else if (flag == "--mode")
      options.mode = value;
    else if (flag == "--every")
      options.every = std::max(1, std::stoi(value));
    else if (flag == "--record")
      options.record = value;
    else if (!extra(flag, value)) {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return false;
    }
  }
  if (!modes.count(options.mode)) {
    std::fprintf(stderr, "unknown mode %s\n", options.mode.c_str());
    return false;
  }
  if (options.listen.empty()) options.listen.push_back("127.0.0.1");
  return true;
}

// Asks the plain DNS server on 127.0.0.1:port over UDP; empty on failure.
inline std::vector<uint8_t> forward(int port, const std::vector<uint8_t>& query) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<uint8_t> reply(65535);
  ssize_t n = -1;
  if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
    n = recv(fd, reply.data(), reply.size(), 0);
  }
  close(fd);
  reply.resize(n > 0 ? n : 0);
  return reply;
}

// A non-blocking UDP socket bound to host and port (0: a free one, which port then holds).
inline int bindUdp(const std::string& host, int& port) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (found->ai_family == AF_INET6) {
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    freeaddrinfo(found);
    close(fd);
    return -1;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return fd;
}

// The server's TLS settings, shared by every connection.
struct TlsSettings {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_anti_replay_t antiReplay = nullptr;
  gnutls_datum_t ticketKey{};
  std::vector<std::string> alpns;
  bool noResumption = false;  // a new ticket key per connection: no ticket is ever accepted

  // Reads the certificate and key; false (with a message on stderr) when they cannot be read.
  bool load(const std::string& cert, const std::string& key) {
    gnutls_certificate_allocate_credentials(&credentials);
    if (gnutls_certificate_set_x509_key_file(credentials, cert.c_str(), key.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0) {
      std::fprintf(stderr, "cannot read %s / %s\n", cert.c_str(), key.c_str());
      return false;
    }
    gnutls_session_ticket_key_generate(&ticketKey);
    gnutls_anti_replay_init(&antiReplay);
    // Early data is accepted however often a ticket is used: the tests resume one session on
    // several connections.
    gnutls_anti_replay_set_add_function(
        antiReplay, [](void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; });
    return true;
  }
};

// What an application hands to the write loop: octets of one stream, or nothing (id -1).
struct Outgoing {
  int64_t stream = -1;
  std::array<ngtcp2_vec, 16> vecs{};
  size_t count = 0;
  bool fin = false;
};

// The stateless reset tokens this server handed out, by connection ID.
inline std::map<std::string, std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>> resetTokens;

inline std::string cidKey(const uint8_t* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

inline constexpr size_t kCidLength = 18;

// One QUIC connection of the server; the application's part is in the virtual functions.
class QuicPeer {
 public:
  virtual ~QuicPeer() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (ownTicketKey.data) gnutls_free(ownTicketKey.data);
  }

  // Stream data from the client (early: it came as 0-RTT); the application consumes it.
  virtual int streamData(int64_t id, const uint8_t* data, size_t length, bool fin, bool early) = 0;
  // The next octets to send, or none.
  virtual Outgoing outgoing() = 0;
  // ngtcp2 took octets of the stream handed out by outgoing() (0 with a FIN alone).
  virtual void accepted(int64_t id, size_t octets) = 0;
  // The stream cannot take more for now (flow control) or no more at all (shut).
  virtual void blocked(int64_t, bool) {}
  virtual void unblocked(int64_t) {}
  virtual void acked(int64_t, uint64_t) {}
  virtual void streamClosed(int64_t, uint64_t) {}
  virtual void streamReset(int64_t) {}
  virtual void handshakeCompleted() {}

  std::string alpn() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return "";
    return std::string(reinterpret_cast<char*>(selected.data), selected.size);
  }
  bool resumed() const { return gnutls_session_is_resumed(session) != 0; }

  int fd = -1;
  sockaddr_storage local{}, remote{};
  socklen_t localLength = 0, remoteLength = 0;
  ngtcp2_crypto_conn_ref ref{};
  gnutls_session_t session = nullptr;
  gnutls_datum_t ownTicketKey{};
  ngtcp2_conn* conn = nullptr;
  ngtcp2_cid clientDcid{}, serverScid{};  // the Initial's destination ID, and ours
  // Set by the application: a CONNECTION_CLOSE with this application error code after the
  // current round of writes; or, with statelessReset, the connection is dropped and the next
  // short-header packet from the client (the one that carried the request, or the first after
  // the handshake when the request came as early data) is answered with a stateless reset.
  std::optional<uint64_t> closeWith;
  bool statelessReset = false;
  bool gone = false;
};

// A stream of a DNS-over-QUIC connection: the query read, the reply going out.
struct DoqStream {
  std::vector<uint8_t> in, out;
  size_t sent = 0;
  bool fin = false;   // our FIN goes with the end of out
  bool done = false;  // all of out (and the FIN) handed to ngtcp2
  bool early = false;

  bool pending() const { return !done && (sent < out.size() || fin); }
};

// A DNS-over-QUIC connection's streams: what the client sent on each, and each reply handed to
// ngtcp2 one stream at a time. Each stream that closes lets the client open one more, as DoQ
// servers do, so a client that keeps its connection is never held at its first streams.
class DoqStreamsPeer : public QuicPeer {
 public:
  // The first stream with octets or a FIN still to go.
  Outgoing outgoing() override {
    Outgoing out;
    for (auto& [id, s] : streams_) {
      if (!s.pending()) continue;
      out.stream = id;
      out.vecs[0] = {s.out.data() + s.sent, s.out.size() - s.sent};
      out.count = out.vecs[0].len > 0 ? 1 : 0;
      out.fin = s.fin;
      break;
    }
    return out;
  }

  void accepted(int64_t id, size_t octets) override {
    auto found = streams_.find(id);
    if (found == streams_.end()) return;
    DoqStream& s = found->second;
    s.sent += octets;
    if (s.sent == s.out.size()) s.done = true;
  }

  // A stream that cannot take its reply now is given up, not retried.
  void blocked(int64_t id, bool) override {
    auto found = streams_.find(id);
    if (found != streams_.end()) found->second.done = true;
  }

  void streamClosed(int64_t id, uint64_t) override {
    streams_.erase(id);
    if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }

 protected:
  // Appends data the client sent on the stream, consumed for flow control; gives the stream.
  DoqStream& take(int64_t id, const uint8_t* data, size_t length, bool early) {
    DoqStream& s = streams_[id];
    s.in.insert(s.in.end(), data, data + length);
    if (early) s.early = true;
    ngtcp2_conn_extend_max_stream_offset(conn, id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return s;
  }

  std::map<int64_t, DoqStream> streams_;  // the client's open streams
};

namespace detail {

inline int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                          size_t length, void* user, void*) {
  return static_cast<QuicPeer*>(user)->streamData(
      id, data, length, flags & NGTCP2_STREAM_DATA_FLAG_FIN, flags & NGTCP2_STREAM_DATA_FLAG_EARLY);
}
inline int ackedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length,
                                 void* user, void*) {
  static_cast<QuicPeer*>(user)->acked(id, length);
  (void)offset;
  return 0;
}
inline int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  const bool hasCode = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  static_cast<QuicPeer*>(user)->streamClosed(id, hasCode ? code : 0);
  return 0;
}
inline int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  static_cast<QuicPeer*>(user)->streamReset(id);
  return 0;
}
inline int stopSending(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  static_cast<QuicPeer*>(user)->streamReset(id);
  return 0;
}
inline int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  static_cast<QuicPeer*>(user)->unblocked(id);
  return 0;
}
inline int extendRemoteStreams(ngtcp2_conn*, uint64_t, void*) {
  return 0;
}
inline void rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
  randomBytes(dest, length);
}
inline int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
  randomBytes(cid->data, length);
  cid->datalen = length;
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::copy_n(token, NGTCP2_STATELESS_RESET_TOKENLEN,
              resetTokens[cidKey(cid->data, length)].data());
  return 0;
}
inline int handshakeCompleted(ngtcp2_conn*, void* user) {
  auto& peer = *static_cast<QuicPeer*>(user);
  gnutls_session_ticket_send(peer.session, 1, 0);
  peer.handshakeCompleted();
  return 0;
}
inline ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicPeer*>(ref->user_data)->conn;
}

}  // namespace detail

// Sets up peer (made by the application) for the client whose Initial is data; false when the
// packet starts no connection.
inline bool acceptConnection(QuicPeer& peer, TlsSettings& tls, const uint8_t* data, size_t length,
                             uint64_t peerBidiStreams, uint64_t peerUniStreams) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return false;
  gnutls_init(&peer.session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                                 GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_priority_set_direct(peer.session,
                             "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  const gnutls_datum_t* key = &tls.ticketKey;
  if (tls.noResumption) {
    gnutls_session_ticket_key_generate(&peer.ownTicketKey);
    key = &peer.ownTicketKey;
  }
  gnutls_session_ticket_enable_server(peer.session, key);
  ngtcp2_crypto_gnutls_configure_server_session(peer.session);
  gnutls_anti_replay_enable(peer.session, tls.antiReplay);
  gnutls_record_set_max_early_data_size(peer.session, 0xffffffffu);
  gnutls_credentials_set(peer.session, GNUTLS_CRD_CERTIFICATE, tls.credentials);
  std::vector<gnutls_datum_t> alpns;
  for (const std::string& a : tls.alpns) {
    alpns.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                     static_cast<unsigned>(a.size())});
  }
  gnutls_alpn_set_protocols(peer.session, alpns.data(), alpns.size(),
                            GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  peer.ref.get_conn = detail::connOf;
  peer.ref.user_data = &peer;
  gnutls_session_set_ptr(peer.session, &peer.ref);

  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = detail::handshakeCompleted;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = detail::recvStreamData;
  callbacks.acked_stream_data_offset = detail::ackedStreamDataOffset;
  callbacks.stream_close = detail::streamClose;
  callbacks.stream_reset = detail::streamReset;
  callbacks.stream_stop_sending = detail::stopSending;
  callbacks.extend_max_stream_data = detail::extendMaxStreamData;
  callbacks.rand = detail::rand;
  callbacks.get_new_connection_id = detail::newConnectionId;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.extend_max_remote_streams_bidi = detail::extendRemoteStreams;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.initial_max_streams_bidi = peerBidiStreams;
  params.initial_max_streams_uni = peerUniStreams;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.active_connection_id_limit = 7;
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  randomBytes(scid.data, scid.datalen);
  randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  std::copy_n(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN,
              resetTokens[cidKey(scid.data, scid.datalen)].data());
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&peer.local), peer.localLength},
                   {reinterpret_cast<sockaddr*>(&peer.remote), peer.remoteLength},
                   nullptr};
  peer.clientDcid = hd.dcid;
  peer.serverScid = scid;
  if (ngtcp2_conn_server_new(&peer.conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, nullptr, &peer) != 0) {
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(peer.conn, peer.session);
  return true;
}

inline void sendTo(const QuicPeer& peer, const uint8_t* data, size_t length) {
  sendto(peer.fd, data, length, 0, reinterpret_cast<const sockaddr*>(&peer.remote),
         peer.remoteLength);
}

inline void closeConnection(QuicPeer& peer, ngtcp2_connection_close_error& error) {
  std::vector<uint8_t> buf(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(peer.conn, &ps.path, nullptr, buf.data(),
                                                      buf.size(), &error, now());
  if (n > 0) sendTo(peer, buf.data(), n);
  peer.gone = true;
}

// Hands everything the application has to ngtcp2 and sends the packets; then the close the
// application asked for, if any.
inline void writeAll(QuicPeer& peer) {
  std::vector<uint8_t> buf(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  for (int guard = 0; guard < 1000; ++guard) {
    Outgoing out = peer.outgoing();
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (out.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(peer.conn, &ps.path, nullptr, buf.data(), buf.size(), &accepted,
                                  flags, out.stream, out.vecs.data(), out.count, now());
    if (out.stream >= 0 && accepted >= 0) peer.accepted(out.stream, accepted);
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
      peer.blocked(out.stream, n == NGTCP2_ERR_STREAM_SHUT_WR);
      continue;
    }
    if (n < 0) {
      peer.gone = true;
      return;
    }
    if (n == 0) break;
    sendTo(peer, buf.data(), n);
  }
  if (peer.closeWith) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, *peer.closeWith, nullptr, 0);
    closeConnection(peer, error);
  }
}

// Answers the short-header packet (its destination ID one of ours) with a stateless reset, a
// little shorter than the packet so that two servers can never answer each other for ever;
// false when the packet does not qualify.
inline bool sendStatelessReset(int fd, const sockaddr_storage& remote, socklen_t remoteLength,
                               const uint8_t* packet, size_t length) {
  if (length < 1 + kCidLength || (packet[0] & 0x80)) return false;
  auto token = resetTokens.find(cidKey(packet + 1, kCidLength));
  if (token == resetTokens.end()) return false;
  const size_t randomLength = std::clamp<size_t>(length / 2, 24, 64);
  if (1 + randomLength + NGTCP2_STATELESS_RESET_TOKENLEN >= length) return false;
  std::vector<uint8_t> random(randomLength), out(128);
  randomBytes(random.data(), random.size());
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token->second.data(),
                                                    random.data(), random.size());
  return n > 0 && sendto(fd, out.data(), n, 0, reinterpret_cast<const sockaddr*>(&remote),
                         remoteLength) == n;
}

using PeerFactory = std::function<std::unique_ptr<QuicPeer>()>;

// How a server treats its clients beyond TLS.
struct ServeSettings {
  uint64_t peerUniStreams = 0;  // how many unidirectional streams a client may open
  // How many bidirectional streams a client may open at first; the application grants more.
  uint64_t peerBidiStreams = 100;
  // Whether a short-header packet of a connection the server no longer knows (one it dropped
  // or closed) is answered with a stateless reset; without, it goes unanswered.
  bool resetUnknown = true;
};

// Serves on the bound sockets until SIGTERM: one peer per client address (a new Initial from
// the same address replaces the old one), timers, writes.
inline void serve(const std::vector<int>& fds, TlsSettings& tls, const ServeSettings& settings,
                  const PeerFactory& makePeer) {
  std::map<std::string, std::unique_ptr<QuicPeer>> peers;
  std::vector<uint8_t> buf(65536);
  while (!stopping) {
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& [_, p] : peers) next = std::min(next, ngtcp2_conn_get_expiry(p->conn));
    const ngtcp2_tstamp t = now();
    int wait = next == UINT64_MAX ? 200
               : next <= t        ? 0
                           : static_cast<int>(std::min<uint64_t>((next - t) / 1000000 + 1, 200));
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    poll(pfds.data(), pfds.size(), wait);
    for (int fd : fds) {
      for (int i = 0; i < 64; ++i) {
        sockaddr_storage remote{};
        socklen_t remoteLength = sizeof remote;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                             &remoteLength);
        if (n <= 0) break;
        const std::string k(reinterpret_cast<const char*>(&remote), remoteLength);
        auto it = peers.find(k);
        // A client port used again by a new connection: its Initial names neither of the old
        // connection's IDs.
        ngtcp2_version_cid vc;
        if (it != peers.end() && (buf[0] & 0x80) &&
            ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, kCidLength) == 0) {
          ngtcp2_cid dcid;
          ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
          if (!ngtcp2_cid_eq(&dcid, &it->second->clientDcid) &&
              !ngtcp2_cid_eq(&dcid, &it->second->serverScid)) {
            peers.erase(it);
            it = peers.end();
          }
        }
        if (it == peers.end()) {
          auto peer = makePeer();
          peer->fd = fd;
          peer->remote = remote;
          peer->remoteLength = remoteLength;
          peer->localLength = sizeof peer->local;
          getsockname(fd, reinterpret_cast<sockaddr*>(&peer->local), &peer->localLength);
          if (!acceptConnection(*peer, tls, buf.data(), n, settings.peerBidiStreams,
                                settings.peerUniStreams)) {
            // A packet of a connection this server no longer knows.
            if (settings.resetUnknown) sendStatelessReset(fd, remote, remoteLength, buf.data(), n);
            continue;
          }
          it = peers.emplace(k, std::move(peer)).first;
        }
        QuicPeer& p = *it->second;
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&p.local), p.localLength},
                         {reinterpret_cast<sockaddr*>(&p.remote), p.remoteLength},
                         nullptr};
        int rv = ngtcp2_conn_read_pkt(p.conn, &path, nullptr, buf.data(), n, now());
        if (p.statelessReset && sendStatelessReset(fd, remote, remoteLength, buf.data(), n)) {
          p.gone = true;
        } else if (rv == NGTCP2_ERR_DRAINING) {
          p.gone = true;
        } else if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
          ngtcp2_connection_close_error error;
          ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
          closeConnection(p, error);
        }
        if (p.gone) peers.erase(it);
      }
    }
    for (auto it = peers.begin(); it != peers.end();) {
      QuicPeer& p = *it->second;
      if (!p.gone && ngtcp2_conn_get_expiry(p.conn) <= now() &&
          ngtcp2_conn_handle_expiry(p.conn, now()) != 0) {
        p.gone = true;
      }
      if (!p.gone) writeAll(p);
      it = p.gone ? peers.erase(it) : std::next(it);
    }
  }
}

// Binds every host on one port (the first bind picks it when port is 0) and prints
// "ready HOST PORT"; empty when a bind fails.
inline std::vector<int> listen(const std::vector<std::string>& hosts, int port) {
  std::vector<int> fds;
  for (const std::string& host : hosts) {
    int fd = bindUdp(host, port);
    if (fd < 0) {
      std::fprintf(stderr, "cannot bind %s port %d\n", host.c_str(), port);
      for (int open : fds) close(open);
      return {};
    }
    fds.push_back(fd);
  }
  std::printf("ready %s %d\n", hosts[0].c_str(), port);
  std::fflush(stdout);
  return fds;
}

// Serves until SIGTERM on the options' addresses and port with their certificate, offering
// alpns; makePeer makes each connection's application. The process's exit status.
inline int run(const ServerOptions& options, const std::vector<std::string>& alpns,
               const ServeSettings& settings, const PeerFactory& makePeer) {
  signal(SIGTERM, [](int) { stopping = 1; });
  signal(SIGPIPE, SIG_IGN);
  TlsSettings tls;
  tls.alpns = alpns;
  tls.noResumption = options.noResumption;
  if (!tls.load(options.cert, options.key)) return 1;
  const std::vector<int> fds = listen(options.listen, options.port);
  if (fds.empty()) return 1;
  serve(fds, tls, settings, makePeer);
  return 0;
}

}  // namespace lab
