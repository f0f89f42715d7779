/*
 * Runs GETs over connections kept by origin. get() parses the URL, finds or makes the link for its
 * origin and runs exchange() on it. connect() pairs a stream with the codec that fits the
 * negotiated protocol, and exchange() moves octets between the two until the codec holds a whole
 * response. The links are the state shared between calls: one stays only after an exchange that
 * succeeded and left its codec reusable. Nothing here locks, so calls on one object must not
 * overlap.
 */
#include "tamsevo/query/transport/http/https_connection.h"

#include <algorithm>
#include <cctype>

#include "tamsevo/log/quote.h"
#include "tamsevo/query/transport/http/http1_codec.h"
#include "tamsevo/query/transport/http/http2_codec.h"
#include "tamsevo/query/transport/net/kept_connection.h"
#include "tamsevo/query/transport/net/tcp_stream.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/tls/tls_connection.h"

namespace tamsevo {

// One connection: TLS for https, a bare TCP stream for http (where a redirect may lead).
struct HttpsConnection::Link {
  // The codec's state belongs to this one stream, so the two are made, replaced and dropped
  // together.
  std::unique_ptr<ByteStream> stream;
  std::unique_ptr<HttpCodec> codec;
};

namespace {

// Decides whether the configured endpoints and peer identity apply unchanged. The URL's host is
// already in lower case, so only the configured one is lowered.
bool sameHost(const HttpUrl& url, const HttpSettings& settings) {
  std::string host = settings.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return url.host == host && url.port == settings.port;
}

// A view, not a copy: the text must stay alive and unchanged while the span is in use.
std::span<const uint8_t> octets(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

HttpsConnection::HttpsConnection(HttpSettings settings) : settings_(std::move(settings)) {}

HttpsConnection::~HttpsConnection() {
  (void)close();
}

Result<std::unique_ptr<HttpsConnection::Link>> HttpsConnection::connect(
    const HttpUrl& url, SteadyTime deadline, const RequestDeadline& limit) {
  const bool own = sameHost(url, settings_);
  std::vector<SocketAddress> found;
  if (!own) {
    // A redirect to another host: its name is resolved like the resolver's own.
    auto resolved = resolveHost(url.host, url.port, lookupDeadline(settings_.timeoutSeconds));
    if (!resolved.ok()) {
      return wrap("dialing " + quote(url.hostPort()), wrap("resolving hostname", resolved.error()));
    }
    found = std::move(*resolved);
  }
  auto socket = dial(SocketKind::Tcp, own ? settings_.endpoints : found,
                     httpsDialLimit(settings_.timeoutSeconds, limit));
  if (!socket.ok()) return socket.error();

  auto link = std::make_unique<Link>();
  // ALPN is part of the TLS handshake, so a bare TCP stream has nothing to negotiate and speaks
  // HTTP/1.1.
  if (url.scheme == "http") {
    link->stream = std::make_unique<TcpStream>(std::move(*socket));
    link->codec = makeHttp1Codec();
    return link;
  }
  // A copy, so that a redirect's host name does not stay in the settings for later connections.
  PeerIdentity identity = settings_.peer;
  // Another host proves its own name; pins of the address hold for every host.
  if (!own) identity.serverName = url.host;
  auto tls = TlsConnection::handshake(std::move(*socket), identity, deadline, settings_.alpn);
  if (!tls.ok()) return tls.error();
  // Read before the connection is moved from. Any answer but "h2", no choice by the peer included,
  // means HTTP/1.1.
  const bool http2 = tls->alpn() == "h2";
  link->stream = std::make_unique<TlsConnection>(std::move(*tls));
  if (!http2) {
    link->codec = makeHttp1Codec();
    return link;
  }
  auto codec = makeHttp2Codec();
  if (!codec.ok()) return codec.error();
  link->codec = std::move(*codec);
  return link;
}

Result<HttpResponse> HttpsConnection::exchange(Link& link, const HttpUrl& url,
                                               const HttpRequest& request, SteadyTime deadline,
                                               bool& replyBegan) {
  HttpCodec& codec = *link.codec;
  if (Status begun = codec.startGet(url, request.authorization); !begun.ok()) return begun.error();
  std::string output;
  uint8_t buffer[16 * 1024];
  for (;;) {
    // Taken anew each round, since feeding the codec may produce octets to send too. It comes
    // before the check for completion, so the last of them are written before the response is
    // returned.
    if (Status taken = codec.takeOutput(output); !taken.ok()) return taken.error();
    if (!output.empty()) {
      if (Status sent = link.stream->writeAll(octets(output), deadline); !sent.ok()) {
        return sent.error();
      }
      // takeOutput() appends, so without this the same octets would be sent again.
      output.clear();
    }
    if (codec.done()) return codec.takeResponse();
    auto got = link.stream->readSome(buffer, deadline);
    if (!got.ok()) return got.error();
    if (*got == 0) {
      if (Status ended = codec.peerClosed(); !ended.ok()) return ended.error();
      // The peer's end completed the response; the next round finds the codec done and returns it.
      continue;
    }
    // Set before the codec reads the octets, so a reply that fails to parse still counts as begun.
    replyBegan = true;
    if (Status fed = codec.feed({buffer, *got}); !fed.ok()) return fed.error();
  }
}

Result<HttpResponse> HttpsConnection::get(const HttpRequest& request, RequestDeadline deadline) {
  const std::string requesting = "requesting " + settings_.addressText;
  auto url = parseHttpUrl(request.url);
  if (!url.ok()) return wrap("creating http request to " + settings_.addressText, url.error());
  // Without a deadline the exchange waits without limit, while connect() also gets the optional
  // itself, so the dial can tell that none was set.
  const SteadyTime until = deadline.value_or(SteadyTime::max());
  const std::string origin = url->origin();

  auto kept = std::find_if(links_.begin(), links_.end(),
                           [&](const auto& entry) { return entry.first == origin; });
  // The peer may have sent something unasked since the last response, its end among them: such
  // a connection is not used again.
  if (kept != links_.end() &&
      (!kept->second->codec->reusable() || kept->second->stream->readable())) {
    kept->second->stream->close();
    links_.erase(kept);
    kept = links_.end();
  }
  const bool reused = kept != links_.end();
  if (!reused) {
    auto made = connect(*url, until, deadline);
    if (!made.ok()) return wrap(requesting, made.error());
    links_.emplace_back(origin, std::move(*made));
    // emplace_back may move the vector's storage, so the iterator is taken again.
    kept = links_.end() - 1;
  }

  bool reconnectFailed = false;
  // The callbacks look up the link through the iterator at each call, so an exchange after a
  // reconnect uses the new stream and codec.
  auto response = exchangeOnKept<HttpResponse>(
      reused, [&]() -> ByteStream& { return *kept->second->stream; },
      [&](bool& replyBegan) { return exchange(*kept->second, *url, request, until, replyBegan); },
      [&]() -> Status {
        kept->second->stream->close();
        auto made = connect(*url, until, deadline);
        if (!made.ok()) {
          reconnectFailed = true;
          return made.error();
        }
        kept->second = std::move(*made);
        return {};
      });
  // The entry still holds the old link, closed before the attempt. Its codec says nothing about
  // the new connection, so the error is reported as one of requesting.
  if (reconnectFailed) {
    links_.erase(kept);
    return wrap(requesting, response.error());
  }
  if (!response.ok()) {
    // Once the response's headers are in, what fails is reading its body.
    const bool reading = kept->second->codec->headersDone();
    // The codec was asked about its headers first, because erasing the entry destroys it.
    kept->second->stream->close();
    links_.erase(kept);
    return wrap((reading ? "reading " : "requesting ") + settings_.addressText,
                Error(settings_.redact(response.error().message()), response.error().cause()));
  }
  if (!kept->second->codec->reusable()) {
    kept->second->stream->close();
    links_.erase(kept);
  }
  return response;
}

// Leaves no links, so a second call, such as the destructor's, does nothing, and a later get()
// connects anew.
Status HttpsConnection::close() {
  for (auto& [origin, link] : links_) link->stream->close();
  links_.clear();
  return {};
}

}  // namespace tamsevo
