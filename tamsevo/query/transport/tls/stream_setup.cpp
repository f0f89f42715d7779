/*
 * Carries one connection attempt from dial to usable stream, one step per call. The owner repeats
 * interests(), a wait and pump() until over() holds, then calls take() once. When the dial ends,
 * dialed() either finishes with a bare TCP stream or begins TLS, whose handshake pump() then
 * advances. Success and failure both land in outcome_, which stops further steps.
 */
#include "tamsevo/query/transport/tls/stream_setup.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "tamsevo/query/transport/net/tcp_stream.h"
#include "tamsevo/query/transport/tls/tls_connection.h"

namespace tamsevo {

StreamSetup::StreamSetup(std::vector<SocketAddress> endpoints, const DialLimit& limit,
                         std::optional<Tls> tls)
    : endpoints_(std::move(endpoints)), tls_(std::move(tls)) {
  dial_.emplace(SocketKind::Tcp, endpoints_, limit);
  // The dial may already be over here, leaving no socket to wait on.
  if (dial_->over()) dialed();
}

StreamSetup::~StreamSetup() = default;

void StreamSetup::interests(std::vector<SocketInterest>& sockets, SteadyTime& soonest) const {
  if (over()) return;
  if (connection_) {
    // Write interest lasts only while octets are unsent; otherwise a writable socket would keep
    // waking the loop.
    sockets.push_back({connection_->socket(), true, connection_->wantsWrite()});
    soonest = std::min(soonest, tls_->deadline);
    return;
  }
  sockets.push_back({dial_->socket(), false, true});
  soonest = std::min(soonest, dial_->deadline());
}

void StreamSetup::pump(bool ready) {
  if (over()) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  if (!connection_) {
    if (ready) {
      dial_->writable();
    } else if (now >= dial_->deadline()) {
      dial_->expired();
    }
    if (dial_->over()) dialed();
    return;
  }
  // A handshake step that finds nothing to read costs one read that would wait.
  auto done = connection_->handshakeStep(tls_->peer);
  if (!done.ok()) {
    connection_.reset();
    outcome_ = done.error();
    return;
  }
  if (*done) {
    outcome_ = std::unique_ptr<DrivenStream>(std::move(connection_));
    return;
  }
  // Checked after the step, so a handshake completing in this call succeeds even past its
  // deadline.
  if (now >= tls_->deadline) {
    connection_.reset();
    outcome_ = TlsConnection::handshakeTimedOut();
  }
}

void StreamSetup::dialed() {
  auto socket = dial_->take();
  dial_.reset();
  if (!socket.ok()) {
    outcome_ = socket.error();
    return;
  }
  if (!tls_) {
    outcome_ = std::unique_ptr<DrivenStream>(std::make_unique<TcpStream>(std::move(*socket)));
    return;
  }
  // Set before begin(), so a failure there counts as the handshake's.
  handshaking_ = true;
  auto begun = TlsConnection::begin(std::move(*socket), tls_->peer, tls_->alpn);
  if (!begun.ok()) {
    outcome_ = begun.error();
    return;
  }
  connection_ = std::make_unique<TlsConnection>(std::move(*begun));
  // The client's first flight goes out at once.
  pump(false);
}

Result<std::unique_ptr<DrivenStream>> StreamSetup::take() {
  assert(outcome_ && "a set-up is taken once it is over");
  auto outcome = std::move(*outcome_);
  // over() turns false again with dial_ and connection_ empty, so interests() and pump() must not
  // follow.
  outcome_.reset();
  return outcome;
}

}  // namespace tamsevo
