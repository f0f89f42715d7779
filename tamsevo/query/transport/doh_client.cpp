/*
 * Answers DNS queries with GETs on one kept HTTP client, and repeats a query when that client may
 * have failed only because it sat unused. An exchange makes the client if there is none, sends the
 * query, moves to fresh clients for repeats, and leaves a new client behind when it still fails.
 * The steps share connection_ without a lock, so calls on one object must not overlap, and
 * request() needs it set beforehand.
 */
#include "tamsevo/query/transport/doh_client.h"

#include "tamsevo/log/notice.h"
#include "tamsevo/log/quote.h"
#include "tamsevo/query/transport/doh_request.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {

// addressText_ and site_ are built from the member address_, since the parameter has been moved
// from by then; address_ must stay declared before both.
DohClient::DohClient(ResolverAddress address, ResolverOptions options, Connector connect,
                     const char* proto)
    : address_(std::move(address)),
      options_(std::move(options)),
      connect_(std::move(connect)),
      proto_(proto),
      addressText_(dohAddressText(address_)),
      site_(address_) {}

DohClient::~DohClient() = default;

Error DohClient::logIfTimeout(Error error) const {
  return noteTimeout(options_.notices, std::move(error), addressText_, proto_);
}

Result<std::unique_ptr<HttpConnection>> DohClient::connect() const {
  auto endpoints = resolverEndpoints(address_, options_.timeout);
  if (!endpoints.ok()) {
    return wrap("initializing http transport",
                wrap("bootstrapping " + addressText_, endpoints.error()));
  }
  HttpSettings settings;
  settings.addressText = addressText_;
  settings.host = address_.host;
  settings.port = address_.port;
  settings.hostPort = address_.hostPort();
  settings.endpoints = std::move(*endpoints);
  settings.peer = peerIdentity(address_, options_.skipVerify);
  settings.alpn = options_.httpVersions;
  settings.timeoutSeconds = options_.timeout;
  // The lambda holds its own copy of the password, so it does not depend on this client's
  // lifetime.
  settings.redact = [password = address_.password](std::string_view text) {
    return redactSecret(text, password);
  };
  return connect_(std::move(settings));
}

// Null just drops the current client. A failed close is logged and does not stop the replacement.
void DohClient::replaceConnection(std::unique_ptr<HttpConnection> fresh) {
  if (connection_) {
    if (Status closed = connection_->close(); !closed.ok()) {
      logNotice("WARN", "failed to close the old http client", {{"err", closed.error().message()}});
    }
  }
  connection_ = std::move(fresh);
}

Result<dns::Message> DohClient::request(const dns::Message& query) {
  auto packed = dns::pack(query);
  if (!packed.ok()) return wrap("packing message", packed.error());
  // Taken once, before the loop, so redirects share one deadline; each repeat in exchange() gets a
  // new one.
  const RequestDeadline deadline = httpsRequestDeadline(options_.timeout);
  auto requests = DohRequests::start(site_, *packed);
  if (!requests.ok()) return requests.error();
  // Bounded: the requests end after ten redirects.
  for (;;) {
    auto response = connection_->get(requests->current(), deadline);
    if (!response.ok()) return logIfTimeout(response.error());
    // An empty outcome means a redirect: current() then gives the next request.
    if (auto outcome = requests->take(*response, options_.unpack)) return std::move(*outcome);
  }
}

Result<dns::Message> DohClient::exchange(const dns::Message& query) {
  // Every request carries ID 0, friendlier to HTTP caches; the reply gets the query's back.
  dns::Message asked = query;
  asked.Id = 0;

  // Noted before connecting: a client made for this query cannot be stale, so its failure gets no
  // repeat.
  const bool existed = connection_ != nullptr;
  if (!existed) {
    auto made = connect();
    if (!made.ok()) return logIfTimeout(wrap("failed to init http client", made.error()));
    connection_ = std::move(*made);
  }

  auto reply = request(asked);
  // A kept connection may have gone stale: up to two more tries, each on a new HTTP client. A
  // failure of our own (a refused certificate, a bad reply) ends the attempt at once.
  for (int repeat = 0;
       existed && !reply.ok() && (reply.error().isTimeout() || connection_->lost()) && repeat < 2;
       ++repeat) {
    auto made = connect();
    if (!made.ok()) {
      // With no client left, the next exchange connects afresh.
      replaceConnection(nullptr);
      return logIfTimeout(wrap("failed to reset http client", made.error()));
    }
    replaceConnection(std::move(*made));
    reply = request(asked);
  }

  if (!reply.ok()) {
    // Never reuse a client whose request failed; the next exchange starts on a new one.
    replaceConnection(nullptr);
    auto made = connect();
    if (!made.ok()) {
      // Both errors are told, but the cause stays that of the failed query. connection_ remains
      // null.
      return Error("returned: " + quote(reply.error().message()) +
                       ", deferred: " + quote(made.error().message()),
                   reply.error().cause());
    }
    connection_ = std::move(*made);
    return reply.error();
  }
  reply->Id = query.Id;
  return reply;
}

Status DohClient::close() {
  if (!connection_) return {};
  Status closed = connection_->close();
  // Dropped even when closing failed, so a second close succeeds and a later exchange can connect
  // again.
  connection_.reset();
  return closed;
}

}  // namespace tamsevo
