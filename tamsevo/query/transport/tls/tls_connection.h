// A TLS client connection over GnuTLS whose handshake and record I/O run on a non-blocking
// socket against deadlines.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/platform/socket.h"
#include "tamsevo/query/transport/net/driven_stream.h"
#include "tamsevo/query/transport/tls/tls_trust.h"

namespace tamsevo {

// One TLS client connection over a connected non-blocking stream socket. Errors name the
// GnuTLS call that failed ("gnutls_record_recv: ...").
class TlsConnection final : public DrivenStream {
 public:
  // Runs the handshake before the deadline, offering the application protocols of alpn in
  // their order (none when empty), and checks the peer's chain against the identity before
  // anything else is sent.
  static Result<TlsConnection> handshake(UniqueSocket socket, const PeerIdentity& peer,
                                         SteadyTime deadline,
                                         const std::vector<std::string>& alpn = {});

  // The first step of a handshake that a loop drives: the session set up on the socket as
  // handshake() sets it up, nothing sent yet. handshakeStep() moves it on.
  static Result<TlsConnection> begin(UniqueSocket socket, const PeerIdentity& peer,
                                     const std::vector<std::string>& alpn = {});
  // Moves a begun handshake on as far as it goes without waiting: true once it is over and the
  // peer's chain was checked against the identity; false while it waits for the socket (readable,
  // and writable too while wantsWrite()). Its errors read as handshake()'s.
  Result<bool> handshakeStep(const PeerIdentity& peer);
  // The error of a handshake that was not over before its deadline.
  static Error handshakeTimedOut();

  // The application protocol the server chose; empty when it chose none.
  std::string alpn() const override;
  SocketHandle socket() const override { return socket_.get(); }
  bool wantsWrite() const override;
  Status flushNow() override;
  Status queue(std::span<const uint8_t> data) override;
  Result<std::optional<size_t>> readNow(std::span<uint8_t> buf) override;
  Error readTimedOut() const override;
  // Sends all of data before the deadline, as one record when it fits.
  Status writeAll(std::span<const uint8_t> data, SteadyTime deadline) override;
  Result<size_t> readSome(std::span<uint8_t> buf, SteadyTime deadline) override;
  bool readable() override;
  bool closedByPeer() const override { return closedByPeer_; }
  // Sends a close notification if the socket takes it at once, then closes the socket.
  void close() override;
  Error endedEarly(bool partway) const override;

  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;
  ~TlsConnection() override;

 private:
  // The octets between GnuTLS and the socket (see tls_connection.cpp). On the heap, since GnuTLS
  // keeps its address while the connection moves.
  struct Transport;

  TlsConnection(UniqueSocket socket, GnutlsSession session);
  // Sends what GnuTLS has written and not yet sent, before the deadline.
  Status flush(SteadyTime deadline);
  // Sends what waits in the transport, as much as the socket takes now ("send: ...").
  Status sendWaiting();
  // Hands data to GnuTLS as records, which wait in the transport.
  Status queueRecords(std::span<const uint8_t> data);
  // Sends what is written, then waits until the socket has something for GnuTLS to read.
  // False on time-out.
  Result<bool> waitForGnutls(SteadyTime deadline);
  // The error of a failed record call, noting whether it means the peer went away.
  Error recordError(const char* call, int rc);

  UniqueSocket socket_;  // declared first: the session goes before its socket and transport
  std::unique_ptr<Transport> transport_;
  GnutlsSession session_;
  bool closedByPeer_ = false;
};

}  // namespace tamsevo
