#include "tamsevo/query/transport/https_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tamsevo/cli/quote.h"
#include "tamsevo/query/transport/doh_codec.h"
#include "tamsevo/query/transport/tls_client.h"

namespace tamsevo {
namespace {

// A body this large cannot be a DNS message; reading stops there rather than fill memory.
constexpr size_t kMaxBody = 1 << 20;
constexpr long kMaxRedirects = 10;
// The system's bundle of trusted authorities: the file GnuTLS's system trust reads here.
constexpr const char* kSystemTrustBundle = "/etc/ssl/certs/ca-certificates.crt";

Status globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Error(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  return {};
}

bool isIpLiteral(const std::string& host) {
  std::string bare = host.substr(0, host.find('%'));
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, bare.c_str(), &v4) == 1 || inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

// "1.2.3.4" or "[::1]": an endpoint without its port, as curl's resolve entries take it.
std::string resolveEntryAddress(const SocketAddress& endpoint) {
  std::string text = endpoint.text();
  return text.substr(0, text.rfind(':'));
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One HTTP client: a curl easy handle that keeps its connection between requests, with what
// its options point to.
struct HttpsClient::Transport {
  CurlEasy easy;
  CurlSlist headers;
  CurlSlist resolve;
  std::vector<SocketAddress> endpoints;
  std::string body;
  bool bodyTooLarge = false;
  long headerStatus = 0;     // status of the header block seen last
  bool headersDone = false;  // that block has ended
  char errorBuffer[CURL_ERROR_SIZE] = {};

  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  // "curl_easy_perform: reason (details)" for a failed transfer.
  std::string performError(CURLcode rc) const;
};

size_t HttpsClient::Transport::onBody(char* data, size_t size, size_t count, void* self) {
  auto* transport = static_cast<Transport*>(self);
  const size_t length = size * count;
  if (transport->body.size() + length > kMaxBody) {
    transport->bodyTooLarge = true;
    return 0;  // curl stops the transfer with a write error
  }
  transport->body.append(data, length);
  return length;
}

size_t HttpsClient::Transport::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* transport = static_cast<Transport*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect's target, or a final one after 1xx) begins.
    transport->headersDone = false;
    transport->headerStatus = 0;
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      transport->headerStatus =
          std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    }
  } else if (line == "\r\n" || line == "\n") {
    transport->headersDone = true;
  }
  return size * count;
}

std::string HttpsClient::Transport::performError(CURLcode rc) const {
  std::string text = std::string("curl_easy_perform: ") + curl_easy_strerror(rc);
  std::string details = errorBuffer;
  while (!details.empty() && (details.back() == '\n' || details.back() == ' ')) details.pop_back();
  if (!details.empty() && details != curl_easy_strerror(rc)) text += " (" + details + ")";
  return text;
}

HttpsClient::HttpsClient(ResolverAddress address, ResolverOptions options)
    : address_(std::move(address)),
      options_(std::move(options)),
      addressText_(address_.display()) {}

HttpsClient::~HttpsClient() = default;

Error HttpsClient::noted(Error error) const {
  return noteTimeout(std::move(error), addressText_, "tcp");
}

Result<std::unique_ptr<HttpsClient::Transport>> HttpsClient::makeTransport() const {
  const std::string outer = "initializing http transport";
  auto endpoints = resolverEndpoints(address_, options_.timeout);
  if (!endpoints.ok()) return wrap(outer, wrap("bootstrapping " + addressText_, endpoints.error()));
  if (Status init = globalInit(); !init.ok()) return wrap(outer, init.error());

  auto transport = std::make_unique<Transport>();
  transport->endpoints = std::move(*endpoints);
  transport->easy.reset(curl_easy_init());
  if (!transport->easy) return wrap(outer, Error("curl_easy_init: out of memory"));
  CURL* easy = transport->easy.get();

  std::string failed;
  auto set = [&](CURLoption option, const char* name, auto value) {
    if (!failed.empty()) return;
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
      failed = std::string("curl_easy_setopt(") + name + "): " + curl_easy_strerror(rc);
    }
  };
  const bool offerH2 = std::find(options_.httpVersions.begin(), options_.httpVersions.end(),
                                 "h2") != options_.httpVersions.end();
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", transport->errorBuffer);
  set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION",
      static_cast<long>(offerH2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  // Without this, libcurl settles for TLS 1.1 with a server that offers nothing newer.
  set(CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", options_.skipVerify ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", options_.skipVerify ? 0L : 2L);
  // libcurl would otherwise parse every file of the certificate folder for each client, even
  // when nothing is verified: one bundle, or none at all when verification is skipped.
  set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO, "CURLOPT_CAINFO", options_.skipVerify ? nullptr : kSystemTrustBundle);
  set(CURLOPT_PROXY, "CURLOPT_PROXY", "");  // an empty proxy also overrides https_proxy
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http,https");
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
  set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", kMaxRedirects);
  set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &Transport::onBody);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(transport.get()));
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &Transport::onHeader);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(transport.get()));

  // Accept is the one header of our own; an empty "User-Agent:" removes curl's.
  for (const char* header : {"Accept: application/dns-message", "User-Agent:"}) {
    curl_slist* list = curl_slist_append(transport->headers.get(), header);
    if (list == nullptr) return wrap(outer, Error("curl_slist_append: out of memory"));
    (void)transport->headers.release();
    transport->headers.reset(list);
  }
  set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", transport->headers.get());

  if (!address_.user.empty() || address_.password) {
    set(CURLOPT_HTTPAUTH, "CURLOPT_HTTPAUTH", static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, "CURLOPT_USERNAME", address_.user.c_str());
    set(CURLOPT_PASSWORD, "CURLOPT_PASSWORD", address_.password.value_or("").c_str());
  }

  // curl connects to our own list of addresses, in our order, instead of resolving the host.
  if (!isIpLiteral(address_.host)) {
    std::string entry = address_.host + ":" + std::to_string(address_.port) + ":";
    for (size_t i = 0; i < transport->endpoints.size(); ++i) {
      if (i > 0) entry += ",";
      entry += resolveEntryAddress(transport->endpoints[i]);
    }
    transport->resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!transport->resolve) return wrap(outer, Error("curl_slist_append: out of memory"));
    set(CURLOPT_RESOLVE, "CURLOPT_RESOLVE", transport->resolve.get());
  }

  if (options_.timeout > 0) {
    const long limitMs = static_cast<long>(std::min<int64_t>(options_.timeout, 1'000'000) * 1000);
    set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", limitMs);
    set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", limitMs);
  }
  if (!failed.empty()) return wrap(outer, Error(redactSecret(failed, address_.password)));
  return transport;
}

Result<dns::Message> HttpsClient::request(const dns::Message& query) {
  auto packed = dns::pack(query);
  if (!packed.ok()) return wrap("packing message", packed.error());
  Transport& transport = *transport_;

  if (options_.timeout < 0) {
    // A negative time-out has run out before the first connection attempt.
    auto socket = dial(SOCK_STREAM, transport.endpoints, DialLimit::fromTimeout(options_.timeout));
    if (!socket.ok()) return noted(wrap("requesting " + addressText_, socket.error()));
  }

  const std::string url = dohRequestUrl(address_, *packed);
  const std::string creating = "creating http request to " + addressText_;
  CurlUrl checked(curl_url());
  if (!checked) return wrap(creating, Error("curl_url: out of memory"));
  if (CURLUcode rc = curl_url_set(checked.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return wrap(creating, Error(redactSecret(std::string("curl_url_set: ") + curl_url_strerror(rc),
                                             address_.password)));
  }
  if (CURLcode rc = curl_easy_setopt(transport.easy.get(), CURLOPT_URL, url.c_str());
      rc != CURLE_OK) {
    return wrap(creating,
                Error(std::string("curl_easy_setopt(CURLOPT_URL): ") + curl_easy_strerror(rc)));
  }

  transport.body.clear();
  transport.bodyTooLarge = false;
  transport.headerStatus = 0;
  transport.headersDone = false;
  transport.errorBuffer[0] = '\0';
  if (CURLcode rc = curl_easy_perform(transport.easy.get()); rc != CURLE_OK) {
    Error reason(redactSecret(transport.performError(rc), address_.password),
                 rc == CURLE_OPERATION_TIMEDOUT);
    if (transport.bodyTooLarge) {
      return wrap("reading " + addressText_,
                  Error("body is larger than " + std::to_string(kMaxBody) + " octets"));
    }
    // Once a final response's headers are in, what fails is reading its body.
    if (transport.headersDone && !isFollowedRedirect(transport.headerStatus)) {
      return noted(wrap("reading " + addressText_, reason));
    }
    return noted(wrap("requesting " + addressText_, reason));
  }

  long status = 0;
  curl_easy_getinfo(transport.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (Status ok = checkDohStatus(status, addressText_); !ok.ok()) return ok.error();
  const auto* body = reinterpret_cast<const uint8_t*>(transport.body.data());
  return dohReply({body, transport.body.size()}, addressText_, 0, address_.password);
}

Result<dns::Message> HttpsClient::exchange(const dns::Message& query) {
  // Every request carries ID 0, friendlier to HTTP caches; the reply gets the query's back.
  dns::Message asked = query;
  asked.Id = 0;

  const bool existed = transport_ != nullptr;
  if (!existed) {
    auto made = makeTransport();
    if (!made.ok()) return noted(wrap("failed to init http client", made.error()));
    transport_ = std::move(*made);
  }

  auto reply = request(asked);
  // A kept connection may have gone stale: up to two more tries, each on a new HTTP client.
  for (int repeat = 0; existed && !reply.ok() && reply.error().isTimeout() && repeat < 2;
       ++repeat) {
    transport_.reset();
    auto made = makeTransport();
    if (!made.ok()) return noted(wrap("failed to reset http client", made.error()));
    transport_ = std::move(*made);
    reply = request(asked);
  }

  if (!reply.ok()) {
    // Never reuse a client whose request failed; the next exchange starts on a new one.
    transport_.reset();
    auto made = makeTransport();
    if (!made.ok()) {
      return Error("returned: " + quote(reply.error().message()) +
                       ", deferred: " + quote(made.error().message()),
                   reply.error().isTimeout());
    }
    transport_ = std::move(*made);
    return reply.error();
  }
  reply->Id = query.Id;
  return reply;
}

Status HttpsClient::close() {
  transport_.reset();
  return {};
}

}  // namespace tamsevo
