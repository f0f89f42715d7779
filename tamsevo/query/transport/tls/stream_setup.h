// A stream connection being made for a loop that drives it among others: dialing the endpoints,
// then the TLS handshake with its certificate check (none for a bare TCP stream), never waiting.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/platform/socket_wait.h"
#include "tamsevo/query/transport/net/driven_stream.h"
#include "tamsevo/query/transport/net/socket.h"
#include "tamsevo/query/transport/tls/tls_trust.h"

namespace tamsevo {

class TlsConnection;

class StreamSetup {
 public:
  // What the TLS handshake offers and checks, and when it must be over.
  struct Tls {
    PeerIdentity peer;
    std::vector<std::string> alpn;  // offered in this order; none when empty
    SteadyTime deadline{};
  };

  // Starts dialing the endpoints within the limit; with tls, the handshake follows.
  StreamSetup(std::vector<SocketAddress> endpoints, const DialLimit& limit, std::optional<Tls> tls);
  ~StreamSetup();
  // The dial reads the endpoints in place: a set-up stays where it was made.
  StreamSetup(const StreamSetup&) = delete;
  StreamSetup& operator=(const StreamSetup&) = delete;

  // Whether the outcome is known: take() gives it.
  bool over() const { return outcome_.has_value(); }
  // While not over: appends the socket and what it waits for, and lowers `soonest` to the
  // step's deadline.
  void interests(std::vector<SocketInterest>& sockets, SteadyTime& soonest) const;
  // Moves on as far as it goes without waiting; `ready` says whether the socket turned ready.
  void pump(bool ready);
  // The stream, or the error of dialing (dial's words) or of the handshake (the TLS
  // connection's); inHandshake() tells which.
  Result<std::unique_ptr<DrivenStream>> take();
  bool inHandshake() const { return handshaking_; }

 private:
  void dialed();

  std::vector<SocketAddress> endpoints_;  // declared before dial_, which reads them
  std::optional<Dial> dial_;
  std::optional<Tls> tls_;
  std::unique_ptr<TlsConnection> connection_;  // during the handshake
  bool handshaking_ = false;
  std::optional<Result<std::unique_ptr<DrivenStream>>> outcome_;
};

}  // namespace tamsevo
