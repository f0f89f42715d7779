/*
 * Runs one QUIC client connection over a connected UDP socket: ngtcp2 keeps the protocol state,
 * GnuTLS does the handshake, and stream data passes through the QuicStreams object. dial() opens
 * the socket but sends nothing; the first receive() or flush() sets up TLS and ngtcp2 through
 * begin(). From then on receive() feeds datagrams and expired timers to ngtcp2, whose callbacks
 * lead back into the connection and the streams, and flush() writes packets until nothing is left
 * to send. pump() does both once for an outside loop, while run() repeats them, blocking, until a
 * condition holds or the deadline passes. A failure kept in fatal_ ends the connection for good.
 */
#include "tamsevo/query/transport/quic/quic_connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tamsevo {
namespace {

// The path of the connection's packets, as ngtcp2 takes it.
ngtcp2_path pathBetween(SocketAddress& local, SocketAddress& remote) {
  // The path points into the two addresses rather than copying them, so they must outlive it;
  // callers pass the connection's own local_ and remote_.
  return {{static_cast<ngtcp2_sockaddr*>(local.raw()), static_cast<ngtcp2_socklen>(local.length)},
          {static_cast<ngtcp2_sockaddr*>(remote.raw()), static_cast<ngtcp2_socklen>(remote.length)},
          nullptr};
}

using std::chrono::steady_clock;

// QUIC wants TLS 1.3 alone, and no middlebox compatibility mode (RFC 9001, section 8.4).
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// In nanoseconds, ngtcp2's unit. It is announced to the server, and the shorter of the two sides'
// limits counts.
constexpr uint64_t kIdleTimeout = 30 * NGTCP2_SECONDS;
// The largest datagram the client takes, announced to the server as its max_udp_payload_size:
// a buffer this size per connection instead of one for the largest UDP datagram.
constexpr size_t kMaxDatagram = 2048;

// Every time given to ngtcp2 comes from this one monotonic clock, since ngtcp2 compares them with
// each other and with settings.initial_ts.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch())
          .count());
}

// Turns an ngtcp2 expiry into a time to wait until. A time already past gives now, one 5 ms ahead
// gives now plus 5 ms, and UINT64_MAX (no timer set) or anything over a year away gives a year
// from now, which keeps the addition from overflowing.
SteadyTime fromTimestamp(ngtcp2_tstamp ts) {
  constexpr auto kFar = std::chrono::hours(24 * 365);
  const ngtcp2_tstamp now = timestamp();
  // Tested before any subtraction: the values are unsigned, so ts - now would wrap to a huge
  // number for a time in the past.
  if (ts <= now) return steady_clock::now();
  if (ts == UINT64_MAX ||
      ts - now > static_cast<uint64_t>(std::chrono::nanoseconds(kFar).count())) {
    return steady_clock::now() + kFar;
  }
  return steady_clock::now() + std::chrono::nanoseconds(ts - now);
}

std::string hexCode(uint64_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(code));
  return text;
}

// A transport error code of CONNECTION_CLOSE in words; TLS alerts by their name.
std::string transportErrorText(uint64_t code) {
  // The low octet of these codes is the TLS alert: 0x12a is alert 0x2a, that is 42. An alert
  // GnuTLS has no name for is shown as its hex number.
  if (code >= 0x100 && code <= 0x1ff) {
    const char* name =
        gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(code - 0x100));
    return "tls alert " + std::string(name ? name : hexCode(code - 0x100).c_str());
  }
  // Indexed by the code itself, so the order must stay: 0x0a gives PROTOCOL_VIOLATION, 0x10 gives
  // NO_VIABLE_PATH, and 0x11 is past the end and is shown as a number.
  static constexpr const char* kNames[] = {"NO_ERROR",
                                           "INTERNAL_ERROR",
                                           "CONNECTION_REFUSED",
                                           "FLOW_CONTROL_ERROR",
                                           "STREAM_LIMIT_ERROR",
                                           "STREAM_STATE_ERROR",
                                           "FINAL_SIZE_ERROR",
                                           "FRAME_ENCODING_ERROR",
                                           "TRANSPORT_PARAMETER_ERROR",
                                           "CONNECTION_ID_LIMIT_ERROR",
                                           "PROTOCOL_VIOLATION",
                                           "INVALID_TOKEN",
                                           "APPLICATION_ERROR",
                                           "CRYPTO_BUFFER_EXCEEDED",
                                           "KEY_UPDATE_ERROR",
                                           "AEAD_LIMIT_REACHED",
                                           "NO_VIABLE_PATH"};
  if (code < std::size(kNames)) return kNames[code];
  return "transport error " + hexCode(code);
}

void randomBytes(uint8_t* dest, size_t length) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) {
    // The random source failing leaves no safe way on.
    std::abort();
  }
}

}  // namespace

// The count returned is the flow-control credit handed back to the server at once. This default
// takes all the data; an override that returns less owes the rest through
// QuicConnection::consume().
Result<size_t> QuicStreams::received(int64_t, std::span<const uint8_t> data, bool) {
  return data.size();
}
Status QuicStreams::reset(int64_t, uint64_t) {
  return {};
}
Status QuicStreams::closed(int64_t, uint64_t) {
  return {};
}
Status QuicStreams::acked(int64_t, uint64_t) {
  return {};
}
Result<QuicOutgoing> QuicStreams::outgoing() {
  return QuicOutgoing{};
}
Status QuicStreams::accepted(int64_t, size_t) {
  return {};
}
// An override of outgoing() that offers data needs one here too: writePackets() asks outgoing()
// again right after this call, and would go round without end if the same stream were offered
// again.
void QuicStreams::blocked(int64_t) {}
Status QuicStreams::unblocked(int64_t) {
  return {};
}
void QuicStreams::earlyDataRejected() {}

// The ngtcp2 and GnuTLS callbacks, with access to the connection's inner state.
struct QuicCallbacks {
  static QuicConnection& of(void* user) { return *static_cast<QuicConnection*>(user); }

  // ngtcp2 passes on only a bare "callback failed" code, so the real error is parked in
  // callbackError_ for failure() to give back. The first one stays, being the cause of those after
  // it.
  static int fail(QuicConnection& self, Error error) {
    if (!self.callbackError_) self.callbackError_ = std::move(error);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  static int check(QuicConnection& self, const Status& status) {
    return status.ok() ? 0 : fail(self, status.error());
  }

  // The way back to the connection for ngtcp2's TLS helpers, which know only the GnuTLS session
  // and find connRef_ through its pointer.
  static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_.get();
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    return of(user).onHandshakeCompleted();
  }
  // Comes later than completion: the server has confirmed that it finished the handshake too.
  // streamsAllowed() waits for it when no early data was accepted.
  static int handshakeConfirmed(ngtcp2_conn*, void* user) {
    of(user).confirmed_ = true;
    return 0;
  }
  static int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream, uint64_t,
                            const uint8_t* data, size_t length, void* user, void*) {
    QuicConnection& self = of(user);
    auto consumed =
        self.streams_.received(stream, {data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (!consumed.ok()) return fail(self, consumed.error());
    // Both the stream's window and the connection's must grow, or the server stalls on the one
    // left behind. If 3000 octets arrive and 1000 are consumed, each grows by 1000 and the other
    // 2000 wait for consume().
    ngtcp2_conn_extend_max_stream_offset(conn, stream, *consumed);
    ngtcp2_conn_extend_max_offset(conn, *consumed);
    return 0;
  }
  static int ackedStreamData(ngtcp2_conn*, int64_t stream, uint64_t, uint64_t length, void* user,
                             void*) {
    return check(of(user), of(user).streams_.acked(stream, length));
  }
  static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t stream, uint64_t code, void* user,
                         void*) {
    // Without the flag the stream closed with no application code, and the streams are told 0.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) code = 0;
    return check(of(user), of(user).streams_.closed(stream, code));
  }
  static int streamReset(ngtcp2_conn*, int64_t stream, uint64_t, uint64_t code, void* user, void*) {
    return check(of(user), of(user).streams_.reset(stream, code));
  }
  // A server that stops reading our side is reported just as one that resets its own; the streams
  // can't tell the two apart.
  static int streamStopSending(ngtcp2_conn*, int64_t stream, uint64_t code, void* user, void*) {
    return check(of(user), of(user).streams_.reset(stream, code));
  }
  static int extendMaxStreamData(ngtcp2_conn*, int64_t stream, uint64_t, void* user, void*) {
    return check(of(user), of(user).streams_.unblocked(stream));
  }
  // Only noted here: the read then ends with a draining error, which failure() words by this flag,
  // and close() sends nothing to a server that has forgotten the connection.
  static int recvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    of(user).statelessReset_ = true;
    return 0;
  }
  static int earlyDataRejected(ngtcp2_conn*, void* user) {
    QuicConnection& self = of(user);
    // request() watches this flag to learn that what it sent early must be sent again.
    self.earlyRejected_ = true;
    self.streams_.earlyDataRejected();
    return 0;
  }
  static void rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    randomBytes(dest, length);
  }
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
    randomBytes(cid->data, length);
    cid->datalen = length;
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // GnuTLS gives its hooks no argument of the caller's, so the connection is found through the
  // session pointer that start() sets. The hook runs after the ticket was processed, when the
  // session data can be exported.
  static int sessionTicketHook(gnutls_session_t session, unsigned type, unsigned, unsigned,
                               const gnutls_datum_t*) {
    if (type != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    static_cast<QuicConnection*>(ref->user_data)->onSessionTicket();
    return 0;
  }
};

QuicConnection::QuicConnection(UniqueSocket socket, Config config, QuicStreams& streams)
    : socket_(std::move(socket)), config_(std::move(config)), streams_(streams) {}

QuicConnection::~QuicConnection() = default;

Result<std::unique_ptr<QuicConnection>> QuicConnection::dial(
    const std::vector<SocketAddress>& endpoints, const DialLimit& limit, Config config,
    QuicStreams& streams) {
  auto socket = tamsevo::dial(SocketKind::Udp, endpoints, limit);
  if (!socket.ok()) return socket.error();
  std::unique_ptr<QuicConnection> self(
      new QuicConnection(std::move(*socket), std::move(config), streams));
  auto local = localAddress(self->socket_.get());
  if (!local.ok()) return wrap("udp socket", local.error());
  auto remote = remoteAddress(self->socket_.get());
  if (!remote.ok()) return wrap("udp socket", remote.error());
  self->local_ = *local;
  self->remote_ = *remote;
  // One buffer serves reading, writing and closing. That works because each packet is parsed or
  // sent before the buffer is used for the next.
  self->buffer_.resize(kMaxDatagram);
  return self;
}

Status QuicConnection::start() {
  // TLS: TLS 1.3 only, early data possible, the shared credentials without trust (the chain is
  // checked by verifyPeer once the handshake completes).
  auto credentials = sharedClientCredentials();
  if (!credentials.ok()) return credentials.error();
  gnutls_session_t raw = nullptr;
  // QUIC marks the end of early data by its own packet types, so TLS must not send its
  // EndOfEarlyData message.
  if (int rc =
          gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
      rc < 0) {
    return Error(gnutlsErrorText("gnutls_init", rc));
  }
  // Owned from here on, so that each error return below still frees the session.
  session_.reset(raw);
  gnutls_session_t session = raw;
  if (int rc = gnutls_priority_set_direct(session, kPriorities, nullptr); rc < 0) {
    return Error(gnutlsErrorText("gnutls_priority_set_direct", rc));
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, *credentials); rc < 0) {
    return Error(gnutlsErrorText("gnutls_credentials_set", rc));
  }
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     &QuicCallbacks::sessionTicketHook);
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return Error("ngtcp2_crypto_gnutls_configure_client_session failed");
  }
  std::vector<gnutls_datum_t> protocols;
  for (const std::string& alpn : config_.alpns) {
    // The cast is there because gnutls_datum_t has no const form; the names are only read.
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())});
  }
  // Mandatory: a server that shares none of the protocols fails the handshake, instead of leaving
  // the connection without an agreed one.
  if (int rc = gnutls_alpn_set_protocols(session, protocols.data(), protocols.size(),
                                         GNUTLS_ALPN_MANDATORY);
      rc < 0) {
    return Error(gnutlsErrorText("gnutls_alpn_set_protocols", rc));
  }
  if (Status named = setServerName(session, config_.peer.serverName); !named.ok()) {
    return named.error();
  }
  // Early data only on a session that this same client verified before, and only when the
  // server's ticket allows any.
  const std::shared_ptr<QuicResumption>& resumption = config_.resumption;
  // Saved data that GnuTLS refuses is no error: the handshake is then a full one. A ticket that
  // allows 0 octets of early data still resumes the session, but earlyAttempted_ stays false.
  if (resumption && !resumption->session.empty() &&
      gnutls_session_set_data(session, resumption->session.data(), resumption->session.size()) ==
          0) {
    earlyAttempted_ = gnutls_record_get_max_early_data_size(session) > 0;
  }
  // GnuTLS keeps the address of connRef_, and ngtcp2 gets `this` below, so the connection must not
  // move in memory once started; dial() hands it out by pointer for its whole life.
  connRef_.get_conn = &QuicCallbacks::connOf;
  connRef_.user_data = this;
  gnutls_session_set_ptr(session, &connRef_);

  ngtcp2_callbacks callbacks{};
  // Keys, packet protection and TLS messages go to ngtcp2's ready-made GnuTLS helpers; the entries
  // from QuicCallbacks carry what this class or its streams must know.
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = &QuicCallbacks::handshakeCompleted;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = &QuicCallbacks::recvStreamData;
  callbacks.acked_stream_data_offset = &QuicCallbacks::ackedStreamData;
  callbacks.stream_close = &QuicCallbacks::streamClose;
  callbacks.recv_stateless_reset = &QuicCallbacks::recvStatelessReset;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.rand = &QuicCallbacks::rand;
  callbacks.get_new_connection_id = &QuicCallbacks::newConnectionId;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = &QuicCallbacks::streamReset;
  callbacks.extend_max_stream_data = &QuicCallbacks::extendMaxStreamData;
  callbacks.handshake_confirmed = &QuicCallbacks::handshakeConfirmed;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.stream_stop_sending = &QuicCallbacks::streamStopSending;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.early_data_rejected = &QuicCallbacks::earlyDataRejected;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.handshake_timeout = UINT64_MAX;  // the exchange's deadline bounds the handshake

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Each stream may have 256 KiB unread and the whole connection 1 MiB, so four streams with full
  // windows use up the connection's. Credit returned by recvStreamData and consume() keeps both
  // open.
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  // The server may open no bidirectional streams; how many one-way streams it may open is up to
  // the protocol on top.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = config_.peerUniStreams;
  params.max_idle_timeout = kIdleTimeout;
  params.max_udp_payload_size = kMaxDatagram;
  params.active_connection_id_limit = 7;

  // QUIC asks for at least 8 unpredictable octets in a client's first destination ID and allows at
  // most 20 in either ID. The server addresses its packets to scid.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path = pathBetween(local_, remote_);
  ngtcp2_conn* conn = nullptr;
  // The last argument comes back as `user` in the callbacks, where QuicCallbacks::of turns it into
  // the connection again.
  if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    return Error(std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv));
  }
  conn_.reset(conn);
  ngtcp2_conn_set_tls_native_handle(conn, session);
  // The server's limits remembered from the earlier connection stand in until its new ones arrive;
  // without them ngtcp2 would allow no streams yet and nothing could go out early.
  if (earlyAttempted_) {
    ngtcp2_conn_set_early_remote_transport_params(conn, &resumption->params);
  }
  return {};
}

// Checks the server's certificate before verified_ is set. A refusal fails the packet read in
// progress, and failure() then gives back the verification error itself.
int QuicConnection::onHandshakeCompleted() {
  gnutls_session_t session = session_.get();
  if (Status verified = verifyPeer(session, config_.peer); !verified.ok()) {
    return QuicCallbacks::fail(*this, verified.error());
  }
  verified_ = true;
  // GnuTLS tells of refused early data only by this flag; ngtcp2 must be told so, and drops
  // the streams opened early, which the application then sends again.
  if (earlyAttempted_ && !earlyRejected_ &&
      (gnutls_session_get_flags(session) & GNUTLS_SFLAGS_EARLY_DATA) == 0) {
    if (int rv = ngtcp2_conn_early_data_rejected(conn_.get()); rv != 0) {
      return QuicCallbacks::fail(
          *this, Error(std::string("ngtcp2_conn_early_data_rejected: ") + ngtcp2_strerror(rv)));
    }
  }
  return 0;
}

// A ticket is kept only from a verified server, as resuming it later lets requests go out before
// that server is checked again. The session and the transport parameters are stored together
// because early data needs both; a later ticket replaces an earlier one.
void QuicConnection::onSessionTicket() {
  if (!verified_ || !config_.resumption) return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session_.get(), &data) != 0) return;
  config_.resumption->session.assign(data.data, data.data + data.size);
  // gnutls_session_get_data2 allocated the data; it has been copied by now.
  gnutls_free(data.data);
  if (const ngtcp2_transport_params* params =
          ngtcp2_conn_get_remote_transport_params(conn_.get())) {
    config_.resumption->params = *params;
  }
}

// Streams may open before verification only as early data. After it, accepted early data lets them
// go on without a pause, while a connection with none, or with refused early data, waits until the
// handshake is confirmed.
bool QuicConnection::streamsAllowed() const {
  if (fatal_ || closed_) return false;
  if (earlyAttempted_ && !earlyRejected_ && !verified_) return true;
  return verified_ && (confirmed_ || (earlyAttempted_ && !earlyRejected_));
}

bool QuicConnection::inEarlyData() const {
  return earlyAttempted_ && !earlyRejected_ && !verified_;
}

// Empty until a protocol has been agreed on.
std::string QuicConnection::alpn() const {
  gnutls_datum_t selected{};
  if (!session_ || gnutls_alpn_get_selected_protocol(session_.get(), &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Tells that the connection can carry no more requests, whichever side ended it, while lost()
// below singles out an end from the server's side.
bool QuicConnection::broken() const {
  if (closed_ || fatal_.has_value() || statelessReset_) return true;
  return conn_ && (ngtcp2_conn_is_in_closing_period(conn_.get()) ||
                   ngtcp2_conn_is_in_draining_period(conn_.get()));
}

// False until the handshake is complete, so a server that refuses the connection from the start
// doesn't count as one that dropped a working connection.
bool QuicConnection::lost() const {
  if (!conn_ || !ngtcp2_conn_get_handshake_completed(conn_.get())) return false;
  return statelessReset_ || ngtcp2_conn_is_in_draining_period(conn_.get());
}

// Needs the set-up that begin() does, and a stream the server still allows; awaitStreams() waits
// for both. With none left, ngtcp2 fails the call at once instead of waiting.
Result<int64_t> QuicConnection::openBidiStream() {
  int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr); rv != 0) {
    return Error(std::string("ngtcp2_conn_open_bidi_stream: ") + ngtcp2_strerror(rv));
  }
  return id;
}

Result<int64_t> QuicConnection::openUniStream() {
  int64_t id = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr); rv != 0) {
    return Error(std::string("ngtcp2_conn_open_uni_stream: ") + ngtcp2_strerror(rv));
  }
  return id;
}

// Returns credit for octets that received() left uncounted. The server learns of the larger
// windows with the next flush().
void QuicConnection::consume(int64_t stream, size_t octets) {
  ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream, octets);
  ngtcp2_conn_extend_max_offset(conn_.get(), octets);
}

// Gives up both directions of the stream; the frames that tell the server go out with the next
// flush().
void QuicConnection::abandonStream(int64_t stream, uint64_t code) {
  (void)ngtcp2_conn_shutdown_stream(conn_.get(), stream, code);
}

Error QuicConnection::failure(const char* call, int rv) {
  // Comes first, because after a failed callback rv says only that one failed.
  if (callbackError_) return *callbackError_;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    if (statelessReset_) return Error("the server reset the connection (stateless reset)");
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_.get(), &ccerr);
    std::string text = "the server closed the connection: ";
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      text += "application error " + hexCode(ccerr.error_code);
    } else {
      text += transportErrorText(ccerr.error_code);
    }
    if (ccerr.reasonlen > 0) {
      text +=
          " (" + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen) + ")";
    }
    return Error(text);
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return Error("the connection was idle too long", true);
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return Error("the handshake timed out", true);
  if (rv == NGTCP2_ERR_CRYPTO) {
    // GnuTLS's own error says more than the alert, so the alert is used only when there is none:
    // alert 42 becomes code 0x12a and is then named as such.
    if (int tls = ngtcp2_conn_get_tls_error(conn_.get()); tls != 0) {
      return Error(gnutlsErrorText("gnutls_handshake", tls));
    }
    return Error("gnutls_handshake: " +
                 transportErrorText(0x100 + ngtcp2_conn_get_tls_alert(conn_.get())));
  }
  return Error(std::string(call) + ": " + ngtcp2_strerror(rv));
}

Status QuicConnection::sendPacket(std::span<const uint8_t> packet) {
  const SocketIo io = sendSome(socket_.get(), packet);
  // A full send buffer loses the packet as the network would; QUIC sends it again.
  if (io.kind != SocketIo::Kind::Failed) return {};
  return Error("write udp " + local_.text() + "->" + remote_.text() + ": " +
               socketErrorText(io.error));
}

// Each turn offers ngtcp2 the next stream data and leads to one of three things: the data joins a
// packet still being filled, a finished packet is sent, or nothing more can go out now. ngtcp2
// adds its own frames, such as acknowledgements and handshake data, so this must run even when the
// streams have nothing to send.
Status QuicConnection::writePackets() {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const size_t maxSize = ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get());
  for (;;) {
    auto out = streams_.outgoing();
    if (!out.ok()) return out.error();
    // Lets ngtcp2 hold a packet open for data of further streams, so that several small requests
    // share one datagram.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (out->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    // Stays -1 when no stream data was taken. 0 is a real answer: a stream's end can go out with
    // no octets.
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn_.get(), &ps.path, &pi, buffer_.data(), std::min(maxSize, buffer_.size()), &accepted,
        flags, out->stream, out->vecs.data(), out->count, timestamp());
    if (written < 0) {
      switch (written) {
        // A full window or a closed sending side concerns this stream alone, so the others still
        // get their turn.
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        case NGTCP2_ERR_STREAM_SHUT_WR:
          streams_.blocked(out->stream);
          continue;
        // Not a failure: the data is in a packet that isn't finished. buffer_ holds that packet,
        // so nothing else may write to it before the next turn, and accepted() must move the
        // stream on or the same octets would be offered twice.
        case NGTCP2_ERR_WRITE_MORE:
          if (Status ok = streams_.accepted(out->stream, static_cast<size_t>(accepted)); !ok.ok())
            return ok;
          continue;
        default:
          return failure("ngtcp2_conn_writev_stream", static_cast<int>(written));
      }
    }
    if (accepted >= 0) {
      if (Status ok = streams_.accepted(out->stream, static_cast<size_t>(accepted)); !ok.ok())
        return ok;
    }
    // Nothing is left to send, or congestion control holds it back; in that case an
    // acknowledgement or the timer brings the next chance.
    if (written == 0) return {};
    if (Status sent = sendPacket({buffer_.data(), static_cast<size_t>(written)}); !sent.ok())
      return sent;
  }
}

Status QuicConnection::readPackets() {
  ngtcp2_path path = pathBetween(local_, remote_);
  ngtcp2_pkt_info pi{};
  // At most 64 datagrams a call, so that a fast server can't keep the connection from writing its
  // acknowledgements; the rest stay in the socket for the next call.
  for (int i = 0; i < 64; ++i) {
    const SocketIo io = receiveSome(socket_.get(), SocketKind::Udp, buffer_);
    if (io.kind == SocketIo::Kind::WouldBlock) return {};
    if (io.kind == SocketIo::Kind::Failed) {
      return Error("read udp " + local_.text() + "->" + remote_.text() + ": " +
                   socketErrorText(io.error));
    }
    if (int rv =
            ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, buffer_.data(), io.count, timestamp());
        rv != 0) {
      // A packet ngtcp2 can't use is dropped and the connection goes on. It doesn't count as
      // hearing from the server, so lastHeard_ is left as it was.
      if (rv == NGTCP2_ERR_DISCARD_PKT) continue;
      return failure("ngtcp2_conn_read_pkt", rv);
    }
    lastHeard_ = steady_clock::now();
  }
  return {};
}

Error QuicConnection::fail(Error error) {
  fatal_ = error;
  return error;
}

// The guard before receive() and flush(): sets the connection up on first use and refuses it once
// it failed or was closed. The failure is tested first, so its cause is still told after close().
Status QuicConnection::begin() {
  if (fatal_) return *fatal_;
  if (closed_) return Error("the connection is closed");
  if (!conn_) {
    if (Status started = start(); !started.ok()) return fail(started.error());
  }
  return {};
}

Status QuicConnection::receive(bool readable) {
  if (Status ready = begin(); !ready.ok()) return ready;
  if (readable) {
    if (Status read = readPackets(); !read.ok()) return fail(read.error());
  }
  // Looked at after reading, since an acknowledgement just read may have moved the timer. Whatever
  // the expiry calls for, such as a retransmission, is written by the next flush().
  if (timestamp() >= ngtcp2_conn_get_expiry(conn_.get())) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), timestamp()); rv != 0) {
      return fail(failure("ngtcp2_conn_handle_expiry", rv));
    }
  }
  return {};
}

Status QuicConnection::flush() {
  if (Status ready = begin(); !ready.ok()) return ready;
  if (Status wrote = writePackets(); !wrote.ok()) return fail(wrote.error());
  return {};
}

// Reads before it writes, so that acknowledgements and the data they make room for leave in the
// same round.
Status QuicConnection::pump(bool readable) {
  if (Status received = receive(readable); !received.ok()) return received;
  return flush();
}

// A connection not set up yet asks to be pumped at once, which starts its handshake; one that
// failed or closed has nothing to wake for.
SteadyTime QuicConnection::timerAt() const {
  if (fatal_ || closed_) return SteadyTime::max();
  if (!conn_) return steady_clock::now();
  return fromTimestamp(ngtcp2_conn_get_expiry(conn_.get()));
}

uint64_t QuicConnection::bidiStreamsLeft() const {
  return conn_ ? ngtcp2_conn_get_streams_bidi_left(conn_.get()) : 0;
}

// Writes before it waits, or a request just queued would sit unsent while the loop waits for its
// reply. A wake-up by the timer reaches receive() with false, which then handles only the expiry.
Status QuicConnection::run(const std::function<bool()>& done, SteadyTime deadline) {
  for (;;) {
    if (Status wrote = flush(); !wrote.ok()) return wrote;
    if (done()) return {};
    auto ready = waitReady(socket_.get(), Readiness::Readable, std::min(timerAt(), deadline));
    if (!ready.ok()) return fail(ready.error());
    if (Status received = receive(*ready); !received.ok()) return received;
    // Tested before the deadline, so a reply read just as time runs out still counts.
    if (done()) return {};
    if (steady_clock::now() >= deadline) {
      // A time-out leaves the connection usable; the caller decides whether to keep it.
      return Error("i/o timeout", true);
    }
  }
}

Status QuicConnection::awaitStreams(SteadyTime deadline) {
  // A connection kept for many requests may have opened every stream the peer allows so far;
  // the next waits for the peer's MAX_STREAMS frame rather than fail.
  return run(
      [this] { return streamsAllowed() && ngtcp2_conn_get_streams_bidi_left(conn_.get()) > 0; },
      deadline);
}

// Sends a request, and sends it once more if the server refuses early data. In that case
// earlyRejected_ turns true during the first run(), which ends without an error; the second
// attempt waits for the confirmed handshake and calls send() again, so send() must be repeatable.
// Both attempts share one deadline, and inHandshake tells the caller whether a failure came before
// the request was sent.
Status QuicConnection::request(const std::function<Status()>& send,
                               const std::function<bool()>& done, SteadyTime deadline,
                               bool* inHandshake) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (inHandshake != nullptr) *inHandshake = true;
    if (Status ready = awaitStreams(deadline); !ready.ok()) return ready;
    if (inHandshake != nullptr) *inHandshake = false;
    const bool rejectedBefore = earlyRejected_;
    if (Status sent = send(); !sent.ok()) return sent;
    Status finished = run([&] { return earlyRejected_ != rejectedBefore || done(); }, deadline);
    // An unchanged flag means done() ended the run, so the request is over.
    if (!finished.ok() || earlyRejected_ == rejectedBefore) return finished;
  }
  return Error("the server refused early data twice");
}

Status QuicConnection::close(uint64_t appErrorCode) {
  if (closed_) return {};
  // Set before anything can fail, so a second close() does nothing and begin() refuses further
  // use.
  closed_ = true;
  Status outcome;
  // A client never set up has sent nothing and has nothing to close.
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_.get()) &&
      !ngtcp2_conn_is_in_draining_period(conn_.get()) && !statelessReset_) {
    // After a failure of our own (a certificate refused, say) the server is told as well, but
    // a close that cannot be written then is no failure of closing.
    ngtcp2_connection_close_error ccerr;
    // The application's code is sent only for an orderly end; after a failure the server gets a
    // transport error instead.
    if (fatal_) {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, NGTCP2_ERR_CALLBACK_FAILURE,
                                                               nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_application_error(&ccerr, appErrorCode, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
        conn_.get(), &ps.path, &pi, buffer_.data(), buffer_.size(), &ccerr, timestamp());
    // The notice is sent once and not repeated. If it is lost, the server drops the connection at
    // its own idle time-out.
    if (written > 0) {
      Status sent = sendPacket({buffer_.data(), static_cast<size_t>(written)});
      if (!fatal_) outcome = sent;
    } else if (written < 0 && !fatal_ && written != NGTCP2_ERR_INVALID_STATE) {
      // A connection whose handshake never began has nothing to close.
      outcome = Error(std::string("ngtcp2_conn_write_connection_close: ") +
                      ngtcp2_strerror(static_cast<int>(written)));
    }
  }
  // The socket is closed whatever happened above, and its error is reported only when there is no
  // earlier one to tell.
  if (Status closedFd = socket_.reset(); !closedFd.ok() && outcome.ok()) outcome = closedFd;
  return outcome;
}

}  // namespace tamsevo
