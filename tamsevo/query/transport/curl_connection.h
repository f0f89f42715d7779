// HTTP/2 or HTTP/1.1 over TLS through libcurl, for DNS over HTTPS.
#pragma once

#ifndef CURL_STRICTER
#define CURL_STRICTER  // CURL becomes a type of its own, so owners can name it
#endif
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/http_connection.h"
#include "tamsevo/query/transport/socket.h"
#include "tamsevo/query/transport/tls_trust.h"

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

// One libcurl easy handle that keeps its connection between requests; the application protocol
// is negotiated from the options' httpVersions ("h2" offered first when listed).
class CurlConnection final : public HttpConnection {
 public:
  // Resolves the address's host (within the time-out) and sets up the handle; connects nothing.
  // Fails with "initializing http transport: ...".
  static Result<std::unique_ptr<CurlConnection>> open(const ResolverAddress& address,
                                                      const ResolverOptions& options);
  ~CurlConnection() override;

  Result<HttpResponse> get(const HttpRequest& request, RequestDeadline deadline) override;
  Status close() override;

 private:
  CurlConnection(const ResolverAddress& address, const ResolverOptions& options);

  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  // Checks the connection about to carry a request against the pinned certificate hashes.
  static int onPrerequest(void* self, char* remoteIp, char* localIp, int remotePort, int localPort);
  // "curl_easy_perform: reason (details)" for a failed transfer.
  std::string performError(CURLcode rc) const;

  ResolverAddress address_;
  ResolverOptions options_;
  std::string addressText_;
  PeerIdentity peer_;        // who the resolver must prove to be, certificate pins included
  std::string peerFailure_;  // why the last connection was refused before its request
  CurlEasy easy_;
  CurlSlist resolve_;
  std::vector<SocketAddress> endpoints_;
  HttpResponse response_;  // what the transfer under way has gathered
  bool bodyTooLarge_ = false;
  bool headersDone_ = false;  // the response's header block has ended
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace tamsevo
