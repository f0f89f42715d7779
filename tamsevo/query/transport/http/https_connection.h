// HTTP/2 or HTTP/1.1 over our own TLS connections, for DNS over HTTPS: the protocol chosen by
// ALPN from the options' httpVersions, the certificate checked against the process's one trust
// store before the first octet of a request is sent.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/http/http_connection.h"
#include "tamsevo/query/transport/http/http_url.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

// An HTTP client that keeps one connection per origin it was sent to (the address's own, and
// those that redirects led to) between requests.
class HttpsConnection final : public HttpConnection {
 public:
  // Resolves the address's host (within the time-out); connects nothing. Fails with
  // "initializing http transport: ...".
  static Result<std::unique_ptr<HttpsConnection>> open(const ResolverAddress& address,
                                                       const ResolverOptions& options);
  ~HttpsConnection() override;

  Result<HttpResponse> get(const HttpRequest& request, RequestDeadline deadline) override;
  Status close() override;

 private:
  struct Link;  // one open connection and its HTTP framing

  HttpsConnection(const ResolverAddress& address, const ResolverOptions& options);
  // Connects, runs the TLS handshake and checks the certificate for the URL's origin.
  Result<std::unique_ptr<Link>> connect(const HttpUrl& url, SteadyTime deadline,
                                        const RequestDeadline& limit);
  // One GET on a link; `started` tells whether any of the response arrived.
  Result<HttpResponse> exchange(Link& link, const HttpUrl& url, const HttpRequest& request,
                                SteadyTime deadline, bool& started);

  ResolverAddress address_;
  ResolverOptions options_;
  std::string addressText_;
  std::vector<SocketAddress> endpoints_;                              // of the address's own host
  std::vector<std::pair<std::string, std::unique_ptr<Link>>> links_;  // by origin
};

}  // namespace tamsevo
