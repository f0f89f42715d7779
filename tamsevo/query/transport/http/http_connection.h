// An HTTP client that keeps its connection between requests, as DNS over HTTPS uses it: one GET
// at a time, no redirect followed (the DNS-over-HTTPS rules above it decide on redirects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/net/socket.h"
#include "tamsevo/query/transport/tls/tls_trust.h"

namespace tamsevo {

// What an HTTP connection to a DNS-over-HTTPS resolver is made with.
struct HttpSettings {
  std::string addressText;  // names the resolver in error texts, password hidden
  std::string host;         // the resolver's host, without brackets
  uint16_t port = 0;
  std::string hostPort;                  // "host:port", an IPv6 host in square brackets
  std::vector<SocketAddress> endpoints;  // where the resolver's host is reached
  PeerIdentity peer;  // what the resolver's host must prove; its pins hold for every host
  std::vector<std::string> alpn;  // offered over TLS, in order of preference
  int64_t timeoutSeconds = 1;     // the client's time-out, as net/time_limits.h applies it
  // The text of a library's error with the address's secrets hidden.
  std::function<std::string(std::string_view)> redact;
};

// A body this large cannot be a DNS message; reading stops there rather than fill memory.
constexpr size_t kMaxResponseBody = size_t{1} << 20;

// One GET request.
struct HttpRequest {
  std::string url;  // absolute: scheme, host with port, path and query
  // The value of an "Authorization" header, when one goes along.
  std::optional<std::string> authorization;
};

// The response to one GET.
struct HttpResponse {
  long status = 0;
  std::string location;  // the Location header as sent, empty when there is none
  std::vector<uint8_t> body;
};

// When a request must be over: a deadline, or no limit of the client's own.
using RequestDeadline = std::optional<SteadyTime>;

// HTTP/2 or HTTP/1.1 over TLS, or HTTP/3 over QUIC, with the connection it keeps.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // Sends one GET and reads the whole response before the deadline. Fails with
  // "requesting %s: ..." or, once the response has begun, "reading %s: ..." (%s the client's
  // address); a time-out is marked as such.
  virtual Result<HttpResponse> get(const HttpRequest& request, RequestDeadline deadline) = 0;
  // Whether a connection that had been usable was lost to its peer (closed, reset, going away),
  // so a failed request deserves a repeat on a new connection. A connection refused at its
  // handshake is not lost: a new one would be refused too.
  virtual bool lost() const { return false; }
  // Ends the connection and releases what the client holds.
  virtual Status close() = 0;
};

}  // namespace tamsevo
