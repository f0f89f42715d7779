// An HTTP client that keeps its connection between requests, as DNS over HTTPS uses it: one GET
// at a time, no redirect followed (the DNS-over-HTTPS rules above it decide on redirects).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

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
  // Whether the kept connection can carry no further request (the peer closed it, say), so a
  // failed request deserves a repeat on a new connection.
  virtual bool broken() const { return false; }
  // Ends the connection and releases what the client holds.
  virtual Status close() = 0;
};

}  // namespace tamsevo
