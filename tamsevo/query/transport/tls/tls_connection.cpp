#include "tamsevo/query/transport/tls/tls_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "tamsevo/base/kept_until_exit.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {
namespace {

// TLS 1.3 and 1.2 only, with the library's default suites. X25519 leads the groups: the
// client's one key share is the cheapest to make, and what nearly every server takes.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:+GROUP-FFDHE2048:+GROUP-FFDHE3072:"
    "+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192";

// The priorities, parsed once for every session of the process; sessions of other tasks may
// use them while the process exits.
Result<gnutls_priority_t> sharedPriorities() {
  static KeptUntilExit<Result<gnutls_priority_t>> parsed([]() -> Result<gnutls_priority_t> {
    gnutls_priority_t priorities = nullptr;
    const char* errorAt = nullptr;
    if (int rc = gnutls_priority_init(&priorities, kPriorities, &errorAt); rc < 0) {
      return Error(gnutlsErrorText("gnutls_priority_init", rc));
    }
    return priorities;
  }());
  return *parsed;
}

// How much is read from the socket at once: a whole flight of records in one call.
constexpr size_t kReadAhead = 16 * 1024;

}  // namespace

// GnuTLS reads a record's five-octet header and then its body, and writes every record with a
// call of its own. Through this buffer a flight of records comes in with one read and goes out
// with one write: fewer system calls and packets, and the handshake's last flight leaves
// together with the first request (which also means none of it leaves when the peer's
// certificate is refused).
struct TlsConnection::Transport {
  SocketHandle socket = kNoSocket;
  gnutls_session_t session = nullptr;
  std::vector<uint8_t> in;  // read from the socket; in[inAt, in.size()) not yet taken
  size_t inAt = 0;
  std::vector<uint8_t> out;  // written by GnuTLS, not yet sent
  // The last read took less than it could: the socket had nothing more then. The next pull
  // says "again" without a read that would most likely find nothing either; whoever gets that
  // waits for the socket to turn readable before pulling again.
  bool drained = false;

  static ssize_t pull(gnutls_transport_ptr_t self, void* buf, size_t length) {
    auto* transport = static_cast<Transport*>(self);
    std::vector<uint8_t>& in = transport->in;
    if (transport->inAt == in.size()) {
      if (transport->drained) {
        transport->drained = false;
        gnutls_transport_set_errno(transport->session, EAGAIN);
        return -1;
      }
      in.resize(kReadAhead);
      transport->inAt = 0;
      const SocketIo io = receiveSome(transport->socket, SocketKind::Tcp, in);
      if (io.kind != SocketIo::Kind::Done) {
        in.clear();
        gnutls_transport_set_errno(transport->session,
                                   io.kind == SocketIo::Kind::WouldBlock ? EAGAIN : EIO);
        return -1;
      }
      in.resize(io.count);
      if (io.count == 0) return 0;
      transport->drained = io.count < kReadAhead;
    }
    const size_t count = std::min(length, in.size() - transport->inAt);
    std::memcpy(buf, in.data() + transport->inAt, count);
    transport->inAt += count;
    return static_cast<ssize_t>(count);
  }

  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t length) {
    auto* transport = static_cast<Transport*>(self);
    const auto* octets = static_cast<const uint8_t*>(data);
    transport->out.insert(transport->out.end(), octets, octets + length);
    return static_cast<ssize_t>(length);
  }
};

TlsConnection::TlsConnection(UniqueSocket socket, GnutlsSession session)
    : socket_(std::move(socket)),
      transport_(std::make_unique<Transport>()),
      session_(std::move(session)) {
  transport_->socket = socket_.get();
  transport_->session = session_.get();
  gnutls_transport_set_ptr(session_.get(), transport_.get());
  gnutls_transport_set_pull_function(session_.get(), &Transport::pull);
  gnutls_transport_set_push_function(session_.get(), &Transport::push);
}

TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

Status TlsConnection::flush(SteadyTime deadline) {
  std::vector<uint8_t>& out = transport_->out;
  size_t sent = 0;
  Status flushed = sendAll(socket_.get(), out, deadline, sent);
  if (flushed.ok() || !flushed.error().isTimeout()) {
    out.clear();
  } else {
    out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(sent));
  }
  if (flushed.ok()) return {};
  closedByPeer_ = !flushed.error().isTimeout();
  return wrap("send", flushed.error());
}

Status TlsConnection::flushNow() {
  if (Status sent = sendWaiting(); !sent.ok()) return wrap("gnutls_record_send", sent.error());
  return {};
}

Status TlsConnection::sendWaiting() {
  std::vector<uint8_t>& out = transport_->out;
  size_t sent = 0;
  while (sent < out.size()) {
    const SocketIo io = sendSome(socket_.get(), std::span(out).subspan(sent));
    if (io.kind == SocketIo::Kind::WouldBlock) break;
    if (io.kind == SocketIo::Kind::Failed) {
      out.clear();
      closedByPeer_ = true;
      return wrap("send", socketError("", io.error));
    }
    sent += io.count;
  }
  out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(sent));
  return {};
}

bool TlsConnection::wantsWrite() const {
  return !transport_->out.empty();
}

Result<TlsConnection> TlsConnection::begin(UniqueSocket socket, const PeerIdentity& peer,
                                           const std::vector<std::string>& alpn) {
  auto credentials = sharedClientCredentials();
  if (!credentials.ok()) return credentials.error();
  auto priorities = sharedPriorities();
  if (!priorities.ok()) return priorities.error();
  // Each small record goes out at once. With Nagle's algorithm the kernel would hold a record
  // written while an earlier one waits for its acknowledgement (the handshake's Finished after
  // its ChangeCipherSpec, the query after the Finished), and the server delays that
  // acknowledgement until it has something to say: some 40 ms per connection.
  if (Status immediate = sendWithoutDelay(socket.get()); !immediate.ok()) return immediate.error();
  gnutls_session_t raw = nullptr;
  // A write to a connection the peer has closed must fail, not raise SIGPIPE. One key share
  // (for the first group) instead of two; no session tickets, since no connection is resumed.
  const unsigned flags =
      GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL | GNUTLS_KEY_SHARE_TOP | GNUTLS_NO_TICKETS;
  if (int rc = gnutls_init(&raw, flags); rc < 0) {
    return Error(gnutlsErrorText("gnutls_init", rc));
  }
  TlsConnection connection(std::move(socket), GnutlsSession(raw));
  gnutls_session_t session = connection.session_.get();

  if (int rc = gnutls_priority_set(session, *priorities); rc < 0) {
    return Error(gnutlsErrorText("gnutls_priority_set", rc));
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, *credentials); rc < 0) {
    return Error(gnutlsErrorText("gnutls_credentials_set", rc));
  }
  if (Status named = setServerName(session, peer.serverName); !named.ok()) return named.error();
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> names;
    for (const std::string& name : alpn) {
      names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                       static_cast<unsigned>(name.size())});
    }
    if (int rc = gnutls_alpn_set_protocols(session, names.data(),
                                           static_cast<unsigned>(names.size()), 0);
        rc < 0) {
      return Error(gnutlsErrorText("gnutls_alpn_set_protocols", rc));
    }
  }
  gnutls_handshake_set_timeout(session, GNUTLS_INDEFINITE_TIMEOUT);
  return connection;
}

Result<bool> TlsConnection::handshakeStep(const PeerIdentity& peer) {
  gnutls_session_t session = session_.get();
  for (;;) {
    int rc = gnutls_handshake(session);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      if (gnutls_error_is_fatal(rc) == 0) continue;  // an alert of warning level
      return Error(gnutlsErrorText("gnutls_handshake", rc));
    }
    if (Status flushed = sendWaiting(); !flushed.ok()) {
      return wrap("gnutls_handshake", flushed.error());
    }
    // GnuTLS may give up with records already read ahead: those are there without waiting.
    if (transport_->inAt < transport_->in.size()) continue;
    return false;
  }
  if (Status verified = verifyPeer(session, peer); !verified.ok()) {
    return wrap("gnutls_handshake", verified.error());
  }
  return true;
}

Result<TlsConnection> TlsConnection::handshake(UniqueSocket socket, const PeerIdentity& peer,
                                               SteadyTime deadline,
                                               const std::vector<std::string>& alpn) {
  auto connection = begin(std::move(socket), peer, alpn);
  if (!connection.ok()) return connection.error();
  for (;;) {
    auto done = connection->handshakeStep(peer);
    if (!done.ok()) return done.error();
    if (*done) return connection;
    auto ready = connection->waitForGnutls(deadline);
    if (!ready.ok()) return wrap("gnutls_handshake", ready.error());
    if (!*ready) return handshakeTimedOut();
  }
}

Error TlsConnection::handshakeTimedOut() {
  return Error("gnutls_handshake: i/o timeout", true);
}

std::string TlsConnection::alpn() const {
  gnutls_datum_t chosen{};
  if (gnutls_alpn_get_selected_protocol(session_.get(), &chosen) != 0) return {};
  return std::string(reinterpret_cast<const char*>(chosen.data), chosen.size);
}

Result<bool> TlsConnection::waitForGnutls(SteadyTime deadline) {
  // Writes never block GnuTLS (they wait in the transport), so it waits for the peer only.
  if (Status flushed = flush(deadline); !flushed.ok()) {
    if (flushed.error().isTimeout()) return false;
    return flushed.error();
  }
  // GnuTLS also gives up after a post-handshake message (a session ticket, say) with more
  // records already read ahead: those are there without waiting.
  if (transport_->inAt < transport_->in.size()) return true;
  return waitReady(socket_.get(), Readiness::Readable, deadline);
}

Error TlsConnection::recordError(const char* call, int rc) {
  closedByPeer_ = rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_PUSH_ERROR ||
                  rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_SESSION_EOF;
  return Error(gnutlsErrorText(call, rc));
}

Status TlsConnection::queueRecords(std::span<const uint8_t> data) {
  closedByPeer_ = false;
  size_t sent = 0;
  while (sent < data.size()) {
    // The record goes to the transport, which takes it whole: GnuTLS never waits here.
    ssize_t n = gnutls_record_send(session_.get(), data.data() + sent, data.size() - sent);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int rc = static_cast<int>(n);
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED)
      return recordError("gnutls_record_send", rc);
  }
  return {};
}

Status TlsConnection::writeAll(std::span<const uint8_t> data, SteadyTime deadline) {
  if (Status queued = queueRecords(data); !queued.ok()) return queued;
  if (Status flushed = flush(deadline); !flushed.ok()) {
    return wrap("gnutls_record_send", flushed.error());
  }
  return {};
}

Status TlsConnection::queue(std::span<const uint8_t> data) {
  if (Status queued = queueRecords(data); !queued.ok()) return queued;
  return {};
}

Error TlsConnection::endedEarly(bool partway) const {
  return Error(partway ? "gnutls_record_recv: unexpected EOF" : "gnutls_record_recv: EOF");
}

Result<std::optional<size_t>> TlsConnection::readNow(std::span<uint8_t> buf) {
  closedByPeer_ = false;
  for (;;) {
    ssize_t n = gnutls_record_recv(session_.get(), buf.data(), buf.size());
    if (n > 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (n == 0) {
      closedByPeer_ = true;
      return std::optional<size_t>(0);
    }
    int rc = static_cast<int>(n);
    if (rc == GNUTLS_E_REHANDSHAKE) continue;  // a renegotiation request is refused by ignoring it
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      if (gnutls_error_is_fatal(rc) == 0) continue;
      return recordError("gnutls_record_recv", rc);
    }
    // GnuTLS also gives up after a post-handshake message (a session ticket, say) with more
    // records already read ahead: those are there without waiting.
    if (transport_->inAt < transport_->in.size()) continue;
    return std::optional<size_t>();
  }
}

Error TlsConnection::readTimedOut() const {
  return Error("gnutls_record_recv: i/o timeout", true);
}

Result<size_t> TlsConnection::readSome(std::span<uint8_t> buf, SteadyTime deadline) {
  for (;;) {
    auto got = readNow(buf);
    if (!got.ok()) return got.error();
    if (*got) return **got;
    auto ready = waitForGnutls(deadline);
    if (!ready.ok()) return wrap("gnutls_record_recv", ready.error());
    if (!*ready) return readTimedOut();
  }
}

bool TlsConnection::readable() {
  if (gnutls_record_check_pending(session_.get()) > 0) return true;
  if (transport_->inAt < transport_->in.size()) return true;
  return readableNow(socket_.get());
}

void TlsConnection::close() {
  if (session_ && socket_.get() >= 0) {
    (void)gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
    // Whatever the socket takes at once; a close is never waited for.
    (void)sendSome(socket_.get(), transport_->out);
    transport_->out.clear();
  }
  session_.reset();
  (void)socket_.reset();
}

}  // namespace tamsevo
