// A small DNS-over-QUIC server for the end-to-end tests, on ngtcp2's server API with GnuTLS:
// it forwards each query to a plain DNS server on 127.0.0.1 (the Knot lab) and answers on the
// query's stream, or misbehaves in one of the fault modes. Single-threaded; it serves until
// SIGTERM. Once it listens it prints "ready HOST PORT"; with --record FILE it appends one JSON
// line per query: the ALPN, whether the query came as early data, and the query's octets.
//
//   tamsevo_doq_server --cert PEM --key PEM --upstream PORT [--listen HOST]... [--port P]
//                      [--alpn NAME]... [--mode MODE] [--every N] [--no-resumption]
//                      [--record FILE]
//
// Modes, applied to the first arrival of every Nth distinct query (--every, default 1; a query
// sent again, on any connection, is answered), the others being answered:
//   answer   the upstream's reply, framed by the chosen ALPN
//   silence  nothing at all on the stream
//   reset    RESET_STREAM with DOQ_INTERNAL_ERROR
//   close    half of the reply, then CONNECTION_CLOSE with DOQ_INTERNAL_ERROR
//   short    a length prefix larger than the message, then FIN
//   id       the reply with a message ID other than 0
//   twice    the reply twice on the same stream
// --no-resumption gives every connection a new ticket key, so no ticket is ever accepted and
// early data is always refused.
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

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quic_lab_server.h"

namespace {

using lab::bindUdp;
using lab::hex;
using lab::now;
using lab::randomBytes;

struct Options {
  std::vector<std::string> listen;
  int port = 0;
  std::string cert, key, record, mode = "answer";
  int upstream = 0;
  int every = 1;
  bool noResumption = false;
  std::vector<std::string> alpns;
};

Options options;
volatile sig_atomic_t stopping = 0;
gnutls_certificate_credentials_t credentials;
gnutls_anti_replay_t antiReplay;
gnutls_datum_t ticketKey;
uint64_t distinct = 0;
std::set<std::vector<uint8_t>> seen;

struct Stream {
  std::vector<uint8_t> in, out;
  size_t sent = 0;
  bool fin = false;   // our FIN goes with the end of out
  bool done = false;  // all of out (and the FIN) handed to ngtcp2
  bool early = false;
};

struct Connection {
  int fd = -1;
  sockaddr_storage local{}, remote{};
  socklen_t localLength = 0, remoteLength = 0;
  ngtcp2_crypto_conn_ref ref{};
  gnutls_session_t session = nullptr;
  gnutls_datum_t ownTicketKey{};
  ngtcp2_conn* conn = nullptr;
  std::map<int64_t, Stream> streams;
  ngtcp2_cid clientDcid{}, serverScid{};  // the Initial's destination ID, and ours
  bool closeNow = false;  // the close fault: CONNECTION_CLOSE after this round of writes
  bool gone = false;

  ~Connection() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (ownTicketKey.data) gnutls_free(ownTicketKey.data);
  }
  std::string alpn() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return "";
    return std::string(reinterpret_cast<char*>(selected.data), selected.size);
  }
};

void record(Connection& c, const Stream& s, const std::string& fault) {
  if (options.record.empty()) return;
  std::ofstream out(options.record, std::ios::app);
  out << "{\"alpn\": \"" << c.alpn() << "\", \"fault\": \"" << fault
      << "\", \"early\": " << (s.early ? "true" : "false")
      << ", \"resumed\": " << (gnutls_session_is_resumed(c.session) ? "true" : "false")
      << ", \"stream\": \"" << hex(s.in) << "\"}\n";
}

// Answers one complete query stream as the mode says.
void answer(Connection& c, int64_t id, Stream& s) {
  const bool prefixed = c.alpn() == "doq";
  std::vector<uint8_t> query = s.in;
  if (prefixed) query.erase(query.begin(), query.begin() + std::min<size_t>(2, query.size()));
  std::string mode = "answer";
  if (seen.insert(query).second && ++distinct % options.every == 0) mode = options.mode;
  record(c, s, mode);
  if (mode == "silence") return;
  if (mode == "reset") {
    ngtcp2_conn_shutdown_stream(c.conn, id, 0x1);
    return;
  }
  std::vector<uint8_t> reply = lab::forward(options.upstream, query);
  if (reply.size() < 12) {
    ngtcp2_conn_shutdown_stream(c.conn, id, 0x1);
    return;
  }
  if (mode == "id") reply[1] ^= 0x5a;
  std::vector<uint8_t> framed;
  const size_t announced = mode == "short" ? reply.size() + 10 : reply.size();
  if (prefixed) {
    framed.push_back(static_cast<uint8_t>(announced >> 8));
    framed.push_back(static_cast<uint8_t>(announced & 0xff));
  }
  framed.insert(framed.end(), reply.begin(), reply.end());
  if (mode == "twice") {
    std::vector<uint8_t> copy = framed;
    framed.insert(framed.end(), copy.begin(), copy.end());
  }
  if (mode == "close") {
    framed.resize(framed.size() / 2);
    c.closeNow = true;
  }
  s.out = std::move(framed);
  s.fin = mode != "close";
}

int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                   size_t length, void* user, void*) {
  auto& c = *static_cast<Connection*>(user);
  Stream& s = c.streams[id];
  s.in.insert(s.in.end(), data, data + length);
  if (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) s.early = true;
  ngtcp2_conn_extend_max_stream_offset(conn, id, length);
  ngtcp2_conn_extend_max_offset(conn, length);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) answer(c, id, s);
  return 0;
}

int streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
  static_cast<Connection*>(user)->streams.erase(id);
  // Each query's stream that ends lets the client open another, as DoQ servers do, so a client
  // that keeps its connection is never held at the first 100 streams.
  if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int extendRemoteBidi(ngtcp2_conn*, uint64_t, void*) {
  return 0;
}

void rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
  randomBytes(dest, length);
}

int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
  randomBytes(cid->data, length);
  cid->datalen = length;
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int handshakeCompleted(ngtcp2_conn*, void* user) {
  auto& c = *static_cast<Connection*>(user);
  gnutls_session_ticket_send(c.session, 1, 0);
  return 0;
}

ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn;
}

int antiReplayAdd(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) {
  return 0;
}

std::unique_ptr<Connection> accept(int fd, const sockaddr_storage& local, socklen_t localLength,
                                   const sockaddr_storage& remote, socklen_t remoteLength,
                                   const uint8_t* data, size_t length) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return nullptr;
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->local = local;
  c->localLength = localLength;
  c->remote = remote;
  c->remoteLength = remoteLength;

  gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                               GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_priority_set_direct(c->session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                             nullptr);
  const gnutls_datum_t* key = &ticketKey;
  if (options.noResumption) {
    gnutls_session_ticket_key_generate(&c->ownTicketKey);
    key = &c->ownTicketKey;
  }
  gnutls_session_ticket_enable_server(c->session, key);
  ngtcp2_crypto_gnutls_configure_server_session(c->session);
  gnutls_anti_replay_enable(c->session, antiReplay);
  gnutls_record_set_max_early_data_size(c->session, 0xffffffffu);
  gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, credentials);
  std::vector<gnutls_datum_t> alpns;
  for (const std::string& a : options.alpns) {
    alpns.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                     static_cast<unsigned>(a.size())});
  }
  gnutls_alpn_set_protocols(c->session, alpns.data(), alpns.size(),
                            GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  c->ref.get_conn = connOf;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->session, &c->ref);

  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = handshakeCompleted;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = recvStreamData;
  callbacks.stream_close = streamClose;
  callbacks.rand = rand;
  callbacks.get_new_connection_id = newConnectionId;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.extend_max_remote_streams_bidi = extendRemoteBidi;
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
  params.initial_max_data = 1024 * 1024;
  params.initial_max_streams_bidi = 100;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.active_connection_id_limit = 7;
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_cid scid;
  scid.datalen = 18;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->localLength},
                   {reinterpret_cast<sockaddr*>(&c->remote), c->remoteLength},
                   nullptr};
  c->clientDcid = hd.dcid;
  c->serverScid = scid;
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, nullptr, c.get()) != 0) {
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  return c;
}

void sendTo(Connection& c, const uint8_t* data, size_t length) {
  sendto(c.fd, data, length, 0, reinterpret_cast<sockaddr*>(&c.remote), c.remoteLength);
}

void closeWith(Connection& c, uint64_t code) {
  std::vector<uint8_t> buf(1500);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, nullptr, buf.data(),
                                                      buf.size(), &ccerr, now());
  if (n > 0) sendTo(c, buf.data(), n);
  c.gone = true;
}

void writeAll(Connection& c) {
  std::vector<uint8_t> buf(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  for (int guard = 0; guard < 1000; ++guard) {
    int64_t id = -1;
    Stream* s = nullptr;
    for (auto& [sid, stream] : c.streams) {
      if (!stream.done && (stream.sent < stream.out.size() || stream.fin)) {
        id = sid;
        s = &stream;
        break;
      }
    }
    ngtcp2_vec vec{};
    size_t count = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      vec = {s->out.data() + s->sent, s->out.size() - s->sent};
      count = vec.len > 0 ? 1 : 0;
      if (s->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, nullptr, buf.data(), buf.size(),
                                               &accepted, flags, id, &vec, count, now());
    if (s && accepted >= 0) {
      s->sent += accepted;
      if (s->sent == s->out.size()) s->done = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
      if (s) s->done = true;
      continue;
    }
    if (n < 0) {
      c.gone = true;
      return;
    }
    if (n == 0) break;
    sendTo(c, buf.data(), n);
  }
  if (c.closeNow) closeWith(c, 0x1);
}

std::string key(const sockaddr_storage& remote, socklen_t length) {
  return std::string(reinterpret_cast<const char*>(&remote), length);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "--no-resumption"); ++i) {
    std::string flag = argv[i];
    if (flag == "--no-resumption") {
      options.noResumption = true;
      continue;
    }
    std::string value = argv[++i];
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
    else if (flag == "--alpn")
      options.alpns.push_back(value);
    else if (flag == "--record")
      options.record = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (options.listen.empty()) options.listen.push_back("127.0.0.1");
  if (options.alpns.empty()) options.alpns = {"doq"};
  signal(SIGTERM, [](int) { stopping = 1; });
  signal(SIGPIPE, SIG_IGN);

  gnutls_certificate_allocate_credentials(&credentials);
  if (gnutls_certificate_set_x509_key_file(credentials, options.cert.c_str(), options.key.c_str(),
                                           GNUTLS_X509_FMT_PEM) < 0) {
    std::fprintf(stderr, "cannot read %s / %s\n", options.cert.c_str(), options.key.c_str());
    return 1;
  }
  gnutls_session_ticket_key_generate(&ticketKey);
  gnutls_anti_replay_init(&antiReplay);
  gnutls_anti_replay_set_add_function(antiReplay, antiReplayAdd);

  std::vector<int> fds;
  int port = options.port;
  for (const std::string& host : options.listen) {
    int fd = bindUdp(host, port);
    if (fd < 0) {
      std::fprintf(stderr, "cannot bind %s port %d\n", host.c_str(), port);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready %s %d\n", options.listen[0].c_str(), port);
  std::fflush(stdout);

  std::map<std::string, std::unique_ptr<Connection>> connections;
  std::vector<uint8_t> buf(65536);
  while (!stopping) {
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& [_, c] : connections) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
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
        const std::string k = key(remote, remoteLength);
        auto it = connections.find(k);
        // A client port used again by a new connection: its Initial names neither of the old
        // connection's IDs.
        ngtcp2_version_cid vc;
        if (it != connections.end() && (buf[0] & 0x80) &&
            ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, 18) == 0) {
          ngtcp2_cid dcid;
          ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
          if (!ngtcp2_cid_eq(&dcid, &it->second->clientDcid) &&
              !ngtcp2_cid_eq(&dcid, &it->second->serverScid)) {
            connections.erase(it);
            it = connections.end();
          }
        }
        if (it == connections.end()) {
          sockaddr_storage local{};
          socklen_t localLength = sizeof local;
          getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
          auto c = accept(fd, local, localLength, remote, remoteLength, buf.data(), n);
          if (!c) continue;
          it = connections.emplace(k, std::move(c)).first;
        }
        Connection& c = *it->second;
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c.local), c.localLength},
                         {reinterpret_cast<sockaddr*>(&c.remote), c.remoteLength},
                         nullptr};
        int rv = ngtcp2_conn_read_pkt(c.conn, &path, nullptr, buf.data(), n, now());
        if (rv == NGTCP2_ERR_DRAINING) {
          c.gone = true;
        } else if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
          std::vector<uint8_t> out(1500);
          ngtcp2_path_storage ps;
          ngtcp2_path_storage_zero(&ps);
          ngtcp2_ssize w = ngtcp2_conn_write_connection_close(c.conn, &ps.path, nullptr, out.data(),
                                                              out.size(), &ccerr, now());
          if (w > 0) sendTo(c, out.data(), w);
          c.gone = true;
        }
      }
    }
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = *it->second;
      if (!c.gone && ngtcp2_conn_get_expiry(c.conn) <= now() &&
          ngtcp2_conn_handle_expiry(c.conn, now()) != 0) {
        c.gone = true;
      }
      if (!c.gone) writeAll(c);
      it = c.gone ? connections.erase(it) : std::next(it);
    }
  }
  return 0;
}
