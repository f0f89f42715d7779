// DNS over HTTPS (RFC 8484) over HTTP/2 or HTTP/1.1 through libcurl.
#pragma once

#ifndef CURL_STRICTER
#define CURL_STRICTER  // CURL becomes a type of its own, so owners can name it
#endif
#include <curl/curl.h>

#include <memory>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/socket.h"

namespace tamsevo {

// Cleans up a curl easy handle, closing the connections it keeps.
struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// Owns one curl easy handle.
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Frees a curl string list.
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// Owns one curl string list (request headers, resolve entries).
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Frees a curl URL handle.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Owns one curl URL handle.
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Sends each query as a GET with ID 0 on one HTTP client, made at the first exchange, kept with
// its connection, and made anew after a failed exchange.
class HttpsClient final : public ResolverClient {
 public:
  HttpsClient(ResolverAddress address, ResolverOptions options);
  ~HttpsClient() override;

  Result<dns::Message> exchange(const dns::Message& query) override;
  Status close() override;

 private:
  struct Transport;

  // Resolves the host and sets up a new HTTP client for it.
  Result<std::unique_ptr<Transport>> makeTransport() const;
  // One request on the current HTTP client; gives the reply with ID 0.
  Result<dns::Message> request(const dns::Message& query);
  // Logs a time-out of one attempt and gives the error back.
  Error noted(Error error) const;

  ResolverAddress address_;
  ResolverOptions options_;
  std::string addressText_;  // the address as texts name it, password hidden
  std::unique_ptr<Transport> transport_;
};

}  // namespace tamsevo
