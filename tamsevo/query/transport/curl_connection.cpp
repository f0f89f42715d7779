#include "tamsevo/query/transport/curl_connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

#include "tamsevo/query/transport/doh_codec.h"

namespace tamsevo {
namespace {

// A body this large cannot be a DNS message; reading stops there rather than fill memory.
constexpr size_t kMaxBody = 1 << 20;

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

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  return text;
}

// Milliseconds left until the deadline, at least 1 (curl reads 0 as "no limit").
long remainingMs(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return static_cast<long>(std::clamp<int64_t>(left, 1, int64_t{1} << 30));
}

}  // namespace

CurlConnection::CurlConnection(const ResolverAddress& address, const ResolverOptions& options)
    : address_(address),
      options_(options),
      addressText_(address.display()),
      peer_(peerIdentity(address, options.skipVerify)) {}

CurlConnection::~CurlConnection() = default;

size_t CurlConnection::onBody(char* data, size_t size, size_t count, void* self) {
  auto* connection = static_cast<CurlConnection*>(self);
  const size_t length = size * count;
  std::vector<uint8_t>& body = connection->response_.body;
  if (body.size() + length > kMaxBody) {
    connection->bodyTooLarge_ = true;
    return 0;  // curl stops the transfer with a write error
  }
  body.insert(body.end(), data, data + length);
  return length;
}

size_t CurlConnection::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* connection = static_cast<CurlConnection*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response block begins (the final one after any 1xx).
    connection->headersDone_ = false;
    connection->response_.location.clear();
  } else if (line == "\r\n" || line == "\n") {
    connection->headersDone_ = true;
  } else if (startsWithNoCase(line, "location:")) {
    connection->response_.location = trimmed(line.substr(std::strlen("location:")));
  }
  return size * count;
}

int CurlConnection::onPrerequest(void* self, char*, char*, int, int) {
  auto* connection = static_cast<CurlConnection*>(self);
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(connection->easy_.get(), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
      info == nullptr || info->backend != CURLSSLBACKEND_GNUTLS || info->internals == nullptr) {
    connection->peerFailure_ = "no TLS session to check the pinned certificate hashes on";
    return CURL_PREREQFUNC_ABORT;
  }
  Status verified = verifyPeer(static_cast<gnutls_session_t>(info->internals), connection->peer_);
  if (!verified.ok()) {
    connection->peerFailure_ = verified.error().message();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::string CurlConnection::performError(CURLcode rc) const {
  std::string text = std::string("curl_easy_perform: ") + curl_easy_strerror(rc);
  std::string details = errorBuffer_;
  while (!details.empty() && (details.back() == '\n' || details.back() == ' ')) details.pop_back();
  if (!details.empty() && details != curl_easy_strerror(rc)) text += " (" + details + ")";
  return text;
}

Result<std::unique_ptr<CurlConnection>> CurlConnection::open(const ResolverAddress& address,
                                                             const ResolverOptions& options) {
  const std::string outer = "initializing http transport";
  auto endpoints = resolverEndpoints(address, options.timeout);
  if (!endpoints.ok()) {
    return wrap(outer, wrap("bootstrapping " + address.display(), endpoints.error()));
  }
  if (Status init = globalInit(); !init.ok()) return wrap(outer, init.error());

  std::unique_ptr<CurlConnection> connection(new CurlConnection(address, options));
  connection->endpoints_ = std::move(*endpoints);
  connection->easy_.reset(curl_easy_init());
  if (!connection->easy_) return wrap(outer, Error("curl_easy_init: out of memory"));
  CURL* easy = connection->easy_.get();

  std::string failed;
  auto set = [&](CURLoption option, const char* name, auto value) {
    if (!failed.empty()) return;
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
      failed = std::string("curl_easy_setopt(") + name + "): " + curl_easy_strerror(rc);
    }
  };
  const bool offerH2 = std::find(options.httpVersions.begin(), options.httpVersions.end(), "h2") !=
                       options.httpVersions.end();
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", connection->errorBuffer_);
  set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION",
      static_cast<long>(offerH2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  // Without this, libcurl settles for TLS 1.1 with a server that offers nothing newer.
  set(CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", options.skipVerify ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", options.skipVerify ? 0L : 2L);
  // libcurl would otherwise parse every file of the certificate folder for each client, even
  // when nothing is verified: one bundle, or none at all when verification is skipped.
  set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO, "CURLOPT_CAINFO",
      options.skipVerify ? nullptr : "/etc/ssl/certs/ca-certificates.crt");
  set(CURLOPT_PROXY, "CURLOPT_PROXY", "");  // an empty proxy also overrides https_proxy
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
  set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &CurlConnection::onBody);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(connection.get()));
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &CurlConnection::onHeader);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(connection.get()));
  // curl checks the chain against the trust store; a stamp's certificate hashes are checked
  // here, on the connection once it is up and before any request goes out on it.
  if (!connection->peer_.skipVerify && !connection->peer_.pins.empty()) {
    set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", &CurlConnection::onPrerequest);
    set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", static_cast<void*>(connection.get()));
  }

  // curl connects to our own list of addresses, in our order, instead of resolving the host.
  if (!isIpLiteral(address.host)) {
    std::string entry = address.host + ":" + std::to_string(address.port) + ":";
    for (size_t i = 0; i < connection->endpoints_.size(); ++i) {
      if (i > 0) entry += ",";
      entry += resolveEntryAddress(connection->endpoints_[i]);
    }
    connection->resolve_.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!connection->resolve_) return wrap(outer, Error("curl_slist_append: out of memory"));
    set(CURLOPT_RESOLVE, "CURLOPT_RESOLVE", connection->resolve_.get());
  }
  if (!failed.empty()) return wrap(outer, Error(failed));
  return connection;
}

Result<HttpResponse> CurlConnection::get(const HttpRequest& request, RequestDeadline deadline) {
  const std::string requesting = "requesting " + addressText_;
  if (options_.timeout < 0) {
    // A negative time-out has run out before the first connection attempt.
    auto socket = dial(SOCK_STREAM, endpoints_, DialLimit::fromTimeout(options_.timeout));
    if (!socket.ok()) return wrap(requesting, socket.error());
  }
  CURL* easy = easy_.get();

  // Accept is the one header of our own besides authorization; an empty "User-Agent:" removes
  // curl's.
  CurlSlist headers;
  std::vector<std::string> lines = {"Accept: application/dns-message", "User-Agent:"};
  if (request.authorization) lines.push_back("Authorization: " + *request.authorization);
  for (const std::string& line : lines) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) return wrap(requesting, Error("curl_slist_append: out of memory"));
    (void)headers.release();
    headers.reset(list);
  }

  const long limitMs = deadline ? remainingMs(*deadline) : 0L;
  for (auto [option, value] :
       {std::pair{CURLOPT_CONNECTTIMEOUT_MS, limitMs}, std::pair{CURLOPT_TIMEOUT_MS, limitMs}}) {
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
      return wrap(requesting, Error(std::string("curl_easy_setopt: ") + curl_easy_strerror(rc)));
    }
  }
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()); rc != CURLE_OK) {
    return wrap(requesting, Error(std::string("curl_easy_setopt: ") + curl_easy_strerror(rc)));
  }
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()); rc != CURLE_OK) {
    return wrap("creating http request to " + addressText_,
                Error(std::string("curl_easy_setopt(CURLOPT_URL): ") + curl_easy_strerror(rc)));
  }

  response_ = HttpResponse{};
  peerFailure_.clear();
  bodyTooLarge_ = false;
  headersDone_ = false;
  errorBuffer_[0] = '\0';
  const CURLcode rc = curl_easy_perform(easy);
  // The header list dies with this call: curl must not keep pointing at it.
  (void)curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    if (!peerFailure_.empty()) return wrap(requesting, Error(peerFailure_));
    if (bodyTooLarge_) {
      return wrap("reading " + addressText_,
                  Error("body is larger than " + std::to_string(kMaxBody) + " octets"));
    }
    Error reason(redactSecret(performError(rc), address_.password), rc == CURLE_OPERATION_TIMEDOUT);
    // Once the response's headers are in, what fails is reading its body.
    return wrap((headersDone_ ? "reading " : "requesting ") + addressText_, reason);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_.status);
  return std::move(response_);
}

Status CurlConnection::close() {
  easy_.reset();
  return {};
}

}  // namespace tamsevo
