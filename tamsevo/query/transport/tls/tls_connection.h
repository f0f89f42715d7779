// A TLS client connection over GnuTLS whose handshake and record I/O run on a non-blocking
// socket against deadlines.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/platform/socket.h"
#include "tamsevo/query/transport/net/byte_stream.h"
#include "tamsevo/query/transport/tls/tls_trust.h"

namespace tamsevo {

// One TLS client connection over a connected non-blocking stream socket. Errors name the
// GnuTLS call that failed ("gnutls_record_recv: ...").
class TlsConnection final : public ByteStream {
 public:
  // Runs the handshake before the deadline, offering the application protocols of alpn in
  // their order (none when empty), and checks the peer's chain against the identity before
  // anything else is sent.
  static Result<TlsConnection> handshake(UniqueSocket socket, const PeerIdentity& peer,
                                         SteadyTime deadline,
                                         const std::vector<std::string>& alpn = {});

  // The application protocol the server chose; empty when it chose none.
  std::string alpn() const;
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
