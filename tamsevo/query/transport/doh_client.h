// DNS over HTTPS (RFC 8484): the request rules and the life of the HTTP client, above an HTTP
// connection of any version (HTTP/2 or HTTP/1.1 over TLS, HTTP/3 over QUIC).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/doh_request.h"
#include "tamsevo/query/transport/http/http_connection.h"

namespace tamsevo {

// Sends each query as a GET with ID 0 on one HTTP client, made at the first exchange, kept with
// its connection, and made anew after a failed exchange.
class DohClient final : public ResolverClient {
 public:
  // Makes a new HTTP client with the settings; fails with "initializing http transport: ...".
  using Connector = std::function<Result<std::unique_ptr<HttpConnection>>(HttpSettings)>;

  // proto names the transport in "response received" lines: "tcp" or "udp".
  DohClient(ResolverAddress address, ResolverOptions options, Connector connect, const char* proto);
  ~DohClient() override;

  Result<dns::Message> exchange(const dns::Message& query) override;
  Status close() override;

 private:
  // Resolves the address's host (within the time-out) and makes a new HTTP client for it;
  // fails with "initializing http transport: ...".
  Result<std::unique_ptr<HttpConnection>> connect() const;
  // One request with its redirects on the current HTTP client; gives the reply with ID 0.
  Result<dns::Message> request(const dns::Message& query);
  // Puts a new HTTP client in place of the current one, closing the old one.
  void replaceConnection(std::unique_ptr<HttpConnection> fresh);
  // Writes the "response received" line when the error is a time-out; gives the error back.
  Error logIfTimeout(Error error) const;

  ResolverAddress address_;
  ResolverOptions options_;
  Connector connect_;
  const char* proto_;
  std::string addressText_;  // the address as texts name it, password hidden
  DohSite site_;             // of address_
  std::unique_ptr<HttpConnection> connection_;
};

}  // namespace tamsevo
