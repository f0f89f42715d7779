#include "tamsevo/query/transport/http/https_connection.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "tamsevo/log/quote.h"
#include "tamsevo/query/transport/doh_request.h"
#include "tamsevo/query/transport/http/http1_codec.h"
#include "tamsevo/query/transport/http/http2_codec.h"
#include "tamsevo/query/transport/tls/tls_connection.h"
#include "tamsevo/query/transport/tls/tls_trust.h"

namespace tamsevo {

// One connection: TLS for https, a bare TCP stream for http (where a redirect may lead).
struct HttpsConnection::Link {
  std::optional<TlsConnection> tls;
  UniqueFd plain;
  std::unique_ptr<HttpCodec> codec;

  Status write(const std::string& octets, SteadyTime deadline) {
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(octets.data()),
                                        octets.size());
    if (tls) return tls->writeAll(data, deadline);
    return sendAll(plain.get(), SOCK_STREAM, data, deadline);
  }
  Result<size_t> read(std::span<uint8_t> buf, SteadyTime deadline) {
    if (tls) return tls->readSome(buf, deadline);
    return receiveSome(plain.get(), SOCK_STREAM, buf, deadline);
  }
  // Whether the peer ended the connection in the last failed read or write.
  bool closedByPeer() const { return tls && tls->closedByPeer(); }
  // Whether the peer sent something unasked since the last response, its end among them.
  bool stirred() {
    if (tls) return tls->readable();
    pollfd pfd{plain.get(), POLLIN, 0};
    return poll(&pfd, 1, 0) != 0;
  }
  void close() {
    if (tls) tls->close();
    (void)plain.reset();
  }
};

namespace {

// Where a request without a limit of its own waits: for ever.
constexpr SteadyTime kNoDeadline = SteadyTime::max();

bool sameHost(const HttpUrl& url, const ResolverAddress& address) {
  std::string host = address.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return url.host == host && url.port == address.port;
}

}  // namespace

HttpsConnection::HttpsConnection(const ResolverAddress& address, const ResolverOptions& options)
    : address_(address), options_(options), addressText_(dohAddressText(address)) {}

HttpsConnection::~HttpsConnection() {
  (void)close();
}

Result<std::unique_ptr<HttpsConnection>> HttpsConnection::open(const ResolverAddress& address,
                                                               const ResolverOptions& options) {
  auto endpoints = resolverEndpoints(address, options.timeout);
  if (!endpoints.ok()) {
    return wrap("initializing http transport",
                wrap("bootstrapping " + address.display(), endpoints.error()));
  }
  std::unique_ptr<HttpsConnection> connection(new HttpsConnection(address, options));
  connection->endpoints_ = std::move(*endpoints);
  return connection;
}

Result<std::unique_ptr<HttpsConnection::Link>> HttpsConnection::connect(
    const HttpUrl& url, SteadyTime deadline, const RequestDeadline& limit) {
  const bool own = sameHost(url, address_);
  std::vector<SocketAddress> found;
  if (!own) {
    // A redirect to another host: its name is resolved like the address's own.
    auto resolved = resolveHost(url.host, url.port, options_.timeout);
    if (!resolved.ok()) {
      const std::string hostPort = url.host.find(':') == std::string::npos
                                       ? url.host + ":" + std::to_string(url.port)
                                       : "[" + url.host + "]:" + std::to_string(url.port);
      return wrap("dialing " + quote(hostPort), wrap("resolving hostname", resolved.error()));
    }
    found = std::move(*resolved);
  }
  DialLimit dialLimit = DialLimit::fromTimeout(options_.timeout);
  if (limit && dialLimit.kind == DialLimit::Kind::Deadline) dialLimit.deadline = *limit;
  auto socket = dial(SOCK_STREAM, own ? endpoints_ : found, dialLimit);
  if (!socket.ok()) return socket.error();

  auto link = std::make_unique<Link>();
  if (url.scheme == "http") {
    link->plain = std::move(*socket);
    link->codec = makeHttp1Codec();
    return link;
  }
  PeerIdentity identity = peerIdentity(address_, options_.skipVerify);
  // Another host proves its own name; pins of the address hold for every host.
  if (!own) identity.serverName = url.host;
  auto tls =
      TlsConnection::handshake(std::move(*socket), identity, deadline, options_.httpVersions);
  if (!tls.ok()) return tls.error();
  link->tls.emplace(std::move(*tls));
  if (link->tls->alpn() == "h2") {
    auto codec = makeHttp2Codec();
    if (!codec.ok()) return codec.error();
    link->codec = std::move(*codec);
  } else {
    link->codec = makeHttp1Codec();
  }
  return link;
}

Result<HttpResponse> HttpsConnection::exchange(Link& link, const HttpUrl& url,
                                               const HttpRequest& request, SteadyTime deadline,
                                               bool& started) {
  started = false;
  HttpCodec& codec = *link.codec;
  if (Status begun = codec.startGet(url, request.authorization); !begun.ok()) return begun.error();
  std::string output;
  uint8_t buffer[16 * 1024];
  for (;;) {
    if (Status taken = codec.takeOutput(output); !taken.ok()) return taken.error();
    if (!output.empty()) {
      if (Status sent = link.write(output, deadline); !sent.ok()) return sent.error();
      output.clear();
    }
    if (codec.done()) return codec.takeResponse();
    auto got = link.read(buffer, deadline);
    if (!got.ok()) return got.error();
    if (*got == 0) {
      if (Status ended = codec.peerClosed(); !ended.ok()) return ended.error();
      continue;
    }
    started = true;
    if (Status fed = codec.feed({buffer, *got}); !fed.ok()) return fed.error();
  }
}

Result<HttpResponse> HttpsConnection::get(const HttpRequest& request, RequestDeadline deadline) {
  auto url = parseHttpUrl(request.url);
  if (!url.ok()) return wrap("creating http request to " + addressText_, url.error());
  const SteadyTime until = deadline ? *deadline : kNoDeadline;
  const std::string origin = url->origin();

  auto kept = std::find_if(links_.begin(), links_.end(),
                           [&](const auto& entry) { return entry.first == origin; });
  if (kept != links_.end() && (!kept->second->codec->reusable() || kept->second->stirred())) {
    kept->second->close();
    links_.erase(kept);
    kept = links_.end();
  }
  bool reused = kept != links_.end();
  if (!reused) {
    auto made = connect(*url, until, deadline);
    if (!made.ok()) return wrap("requesting " + addressText_, made.error());
    links_.emplace_back(origin, std::move(*made));
    kept = links_.end() - 1;
  }

  bool started = false;
  auto response = exchange(*kept->second, *url, request, until, started);
  if (!response.ok() && reused && !started && kept->second->closedByPeer()) {
    // The server closed the kept connection while it was idle: once more on a new one.
    kept->second->close();
    auto made = connect(*url, until, deadline);
    if (!made.ok()) {
      links_.erase(kept);
      return wrap("requesting " + addressText_, made.error());
    }
    kept->second = std::move(*made);
    response = exchange(*kept->second, *url, request, until, started);
  }
  if (!response.ok()) {
    // Once the response's headers are in, what fails is reading its body.
    const bool reading = kept->second->codec->headersDone();
    kept->second->close();
    links_.erase(kept);
    return wrap((reading ? "reading " : "requesting ") + addressText_,
                Error(redactSecret(response.error().message(), address_.password),
                      response.error().isTimeout()));
  }
  if (!kept->second->codec->reusable()) {
    kept->second->close();
    links_.erase(kept);
  }
  return response;
}

Status HttpsConnection::close() {
  for (auto& [origin, link] : links_) link->close();
  links_.clear();
  return {};
}

}  // namespace tamsevo
