// One QUIC client connection (ngtcp2 with GnuTLS) on a connected UDP socket: the handshake with
// its certificate check, timers from ngtcp2's expiry, the write loop, closing with an
// application error code, and ngtcp2's failures as clear texts. DNS over QUIC framing and
// HTTP/3 ride on it through QuicStreams.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/net/socket.h"
#include "tamsevo/query/transport/tls/tls_trust.h"

namespace tamsevo {

// What a client keeps of its last verified QUIC session so that its next connection can resume
// it and send early data (0-RTT): the TLS session data and the server's transport parameters.
// It belongs to one client and is never shared between clients.
struct QuicResumption {
  std::vector<uint8_t> session;  // empty until the server sent a ticket
  ngtcp2_transport_params params{};
};

// The stream data an application has ready to send: up to kMaxVecs pieces of one stream.
struct QuicOutgoing {
  static constexpr size_t kMaxVecs = 16;
  int64_t stream = -1;  // -1: nothing to send
  std::array<ngtcp2_vec, kMaxVecs> vecs{};
  size_t count = 0;
  bool fin = false;
};

// What rides on the connection: the connection calls these from inside its I/O. Each does
// nothing (and takes all data received) unless the application overrides it.
class QuicStreams {
 public:
  virtual ~QuicStreams() = default;
  // The peer sent data on a stream (fin: its last). Gives how many octets were consumed for
  // flow control; an error ends the connection.
  virtual Result<size_t> received(int64_t stream, std::span<const uint8_t> data, bool fin);
  // The peer reset the stream or asked us to stop sending on it.
  virtual Status reset(int64_t stream, uint64_t code);
  // Both directions of the stream are over.
  virtual Status closed(int64_t stream, uint64_t code);
  // The peer acknowledged octets of a stream.
  virtual Status acked(int64_t stream, uint64_t octets);
  // The next data to send; none by default.
  virtual Result<QuicOutgoing> outgoing();
  // The connection took `octets` of the data outgoing() gave for the stream (and its fin when
  // all of it).
  virtual Status accepted(int64_t stream, size_t octets);
  // The stream can take no more data for now (flow control, or its write side was shut).
  virtual void blocked(int64_t stream);
  // The peer allowed more data on a blocked stream.
  virtual Status unblocked(int64_t stream);
  // The server refused the early data: every stream opened before the handshake is gone.
  virtual void earlyDataRejected();
};

// One QUIC client connection.
class QuicConnection {
 public:
  struct Config {
    std::vector<std::string> alpns;  // in order of preference; one of them is required
    PeerIdentity peer;               // verified once the handshake completes
    // The client's resumption state, read for 0-RTT and updated from the server's tickets of
    // verified sessions; may be null.
    std::shared_ptr<QuicResumption> resumption;
    uint64_t peerUniStreams = 0;  // unidirectional streams the server may open (HTTP/3: 3+)
  };

  // Connects a UDP socket to the first endpoint that takes one within the limit (errors read
  // "dial udp ..."). The QUIC client itself is set up when the connection first runs, so
  // nothing is sent before.
  static Result<std::unique_ptr<QuicConnection>> dial(const std::vector<SocketAddress>& endpoints,
                                                      const DialLimit& limit, Config config,
                                                      QuicStreams& streams);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Sends and receives until done() holds, the connection fails or the deadline passes (an
  // error marked as a time-out).
  Status run(const std::function<bool()>& done, SteadyTime deadline);
  // Runs one request that may go as early data: waits until streams may be opened, has `send`
  // open the request's streams and queue its data, and runs until `done` holds. When the server
  // refuses the early data, the streams opened before the handshake are gone (the application
  // was told by earlyDataRejected): the request waits for the handshake and starts once more.
  // inHandshake, when given, tells whether a failure came while waiting for streams.
  Status request(const std::function<Status()>& send, const std::function<bool()>& done,
                 SteadyTime deadline, bool* inHandshake = nullptr);
  // The connection driven from a loop that waits on many sockets, instead of run and request
  // (never both on one connection). The loop waits on socket() for reading until timerAt() at
  // the latest, then calls pump(); the application opens streams and queues data between
  // pumps and has it written with flush(). A failure stays the connection's: every later call
  // gives it back and broken() holds.

  // The connection's UDP socket.
  SocketHandle socket() const { return socket_.get(); }
  // When pump() must run at the latest even if nothing arrives: ngtcp2's next timer, now when
  // the client has not started yet (its first packet is due), never once it is broken.
  SteadyTime timerAt() const;
  // Reads what arrived without waiting (when `readable`), handles the timers that are due and
  // writes what is ready; sets the client up first when it has not started.
  Status pump(bool readable);
  // Writes what ngtcp2 and the streams have ready, without reading.
  Status flush();
  // Sets the client up when it has not started yet, sending nothing: streams opened then go
  // with its first flight, as early data when it resumes a session. The connection's failure
  // when it has one.
  Status begin();
  // How many more bidirectional streams the peer allows us to open now.
  uint64_t bidiStreamsLeft() const;
  // When a packet of the peer was last taken; the clock's epoch before the first.
  SteadyTime lastHeard() const { return lastHeard_; }

  // Whether streams may be opened: the handshake completed, the certificate was verified and
  // the server confirmed it, or early data is under way on a resumed session.
  bool streamsAllowed() const;
  // Whether a stream opened now goes as early data, before the handshake has completed.
  bool inEarlyData() const;

  Result<int64_t> openBidiStream();
  Result<int64_t> openUniStream();
  // Returns consumed octets of a stream to the peer's flow-control credit.
  void consume(int64_t stream, size_t octets);
  // Resets a stream of ours and stops reading it.
  void abandonStream(int64_t stream, uint64_t code);
  // The application protocol the server chose; empty before the handshake.
  std::string alpn() const;
  // The server's endpoint, "1.2.3.4:853" or "[::1]:853".
  std::string peerText() const { return remote_.text(); }
  // Whether the connection can carry nothing more: closed by either side, reset, idle too
  // long, or failed.
  bool broken() const;
  // Whether the connection, once its handshake had completed, was ended from the other side:
  // the peer's CONNECTION_CLOSE or a stateless reset. A connection that failed here (a refused
  // certificate, a bad reply) or was refused during its handshake is not lost: a new one would
  // fail the same way.
  bool lost() const;
  // Sends CONNECTION_CLOSE with the application error code (nothing when the connection is
  // already over) and closes the socket; gives the error of either step.
  Status close(uint64_t appErrorCode);

 private:
  // Deletes an ngtcp2 connection.
  struct Ngtcp2ConnDeleter {
    void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
  };
  // Owns one ngtcp2 connection.
  using Ngtcp2Conn = std::unique_ptr<ngtcp2_conn, Ngtcp2ConnDeleter>;

  QuicConnection(UniqueSocket socket, Config config, QuicStreams& streams);
  friend struct QuicCallbacks;

  // Sets up the TLS session and the ngtcp2 client on the socket; sends nothing yet.
  Status start();
  // Keeps the error as the connection's failure and gives it back.
  Error fail(Error error);
  // Reads what arrived (when `readable`) and handles the timers that are due; no write.
  Status receive(bool readable);
  // Runs until a bidirectional stream may be opened: the handshake far enough, and the
  // peer's stream limit not reached.
  Status awaitStreams(SteadyTime deadline);
  Status writePackets();
  Status readPackets();
  Status sendPacket(std::span<const uint8_t> packet);
  // The error for an ngtcp2 failure, the peer's CONNECTION_CLOSE or a callback's own error.
  Error failure(const char* call, int rv);
  // Called by ngtcp2 when the handshake completed: checks ALPN, early data and the chain.
  int onHandshakeCompleted();
  void onSessionTicket();

  UniqueSocket socket_;
  Config config_;
  QuicStreams& streams_;
  SocketAddress local_;
  SocketAddress remote_;
  ngtcp2_crypto_conn_ref connRef_{};
  GnutlsSession session_;  // declared before conn_: the connection goes first
  Ngtcp2Conn conn_;
  std::vector<uint8_t> buffer_;
  std::optional<Error> callbackError_;  // the first error raised inside a callback
  std::optional<Error> fatal_;          // once set, every later call fails with it
  bool earlyAttempted_ = false;
  bool earlyRejected_ = false;
  bool verified_ = false;
  bool confirmed_ = false;
  bool statelessReset_ = false;
  bool closed_ = false;
  SteadyTime lastHeard_{};
};

}  // namespace tamsevo
