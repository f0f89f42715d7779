// HTTP/2 or HTTP/1.1 over our own TLS connections, for DNS over HTTPS: the protocol chosen by
// ALPN from the settings' list, the certificate checked against the process's one trust store
// before the first octet of a request is sent.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/query/transport/http/http_connection.h"
#include "tamsevo/query/transport/http/http_url.h"

namespace tamsevo {

// An HTTP client that keeps one connection per origin it was sent to (the resolver's own, and
// those that redirects led to) between requests. It connects nothing until the first request.
class HttpsConnection final : public HttpConnection {
 public:
  explicit HttpsConnection(HttpSettings settings);
  ~HttpsConnection() override;

  Result<HttpResponse> get(const HttpRequest& request, RequestDeadline deadline) override;
  Status close() override;

 private:
  struct Link;  // one open connection and its HTTP framing

  // Connects, runs the TLS handshake and checks the certificate for the URL's origin.
  Result<std::unique_ptr<Link>> connect(const HttpUrl& url, SteadyTime deadline,
                                        const RequestDeadline& limit);
  // One GET on a link; replyBegan tells whether any of the response arrived.
  Result<HttpResponse> exchange(Link& link, const HttpUrl& url, const HttpRequest& request,
                                SteadyTime deadline, bool& replyBegan);

  HttpSettings settings_;
  std::vector<std::pair<std::string, std::unique_ptr<Link>>> links_;  // by origin
};

}  // namespace tamsevo
