/*
 * Maps the transport kind of a resolver address to the object that speaks it. One function makes a
 * client for each kind; the other opens a multiplexing pipeline for the kinds that have one here
 * and gives null for the rest. Both switches name their kinds without a default, which lets a
 * compiler warn when a new enumerator is left out.
 */
#include "tamsevo/query/resolver.h"

#include <cassert>
#include <utility>

#include "tamsevo/query/transport/dnscrypt_client.h"
#include "tamsevo/query/transport/doh_client.h"
#include "tamsevo/query/transport/doh_pipeline.h"
#include "tamsevo/query/transport/doq_client.h"
#include "tamsevo/query/transport/doq_pipeline.h"
#include "tamsevo/query/transport/dot_client.h"
#include "tamsevo/query/transport/dot_pipeline.h"
#include "tamsevo/query/transport/http/h3_connection.h"
#include "tamsevo/query/transport/http/https_connection.h"
#include "tamsevo/query/transport/plain_client.h"

namespace tamsevo {

std::unique_ptr<ResolverClient> openResolverClient(const ResolverAddress& address,
                                                   const ResolverOptions& options) {
  switch (address.kind) {
    case TransportKind::PlainUdp:
    case TransportKind::PlainTcp:
      return std::make_unique<PlainClient>(address, options);
    case TransportKind::Tls:
      return std::make_unique<DotClient>(address, options);
    case TransportKind::Https:
      // HTTPS and H3 share DohClient; they differ in the function that makes a connection from its
      // settings and in the final "tcp" or "udp".
      return std::make_unique<DohClient>(
          address, options,
          [](HttpSettings settings) -> Result<std::unique_ptr<HttpConnection>> {
            return std::unique_ptr<HttpConnection>(
                std::make_unique<HttpsConnection>(std::move(settings)));
          },
          "tcp");
    case TransportKind::DnsCrypt:
      return std::make_unique<DnsCryptClient>(address, options);
    case TransportKind::H3: {
      // The session tickets of one client's connections, for 0-RTT when it connects again.
      auto resumption = std::make_shared<QuicResumption>();
      // The lambda holds its own shared pointer to the resumption state, so the state outlives
      // this call and every connection the lambda opens gets the same one. Creating it inside the
      // lambda would give each connection an empty one.
      return std::make_unique<DohClient>(
          address, options,
          [resumption](HttpSettings settings) -> Result<std::unique_ptr<HttpConnection>> {
            // Opening can fail, unlike the plain construction used for HTTPS, so the error is
            // handed on through the Result.
            auto made = H3Connection::open(std::move(settings), resumption);
            if (!made.ok()) return made.error();
            return std::unique_ptr<HttpConnection>(std::move(*made));
          },
          "udp");
    }
    case TransportKind::Quic:
      return std::make_unique<DoqClient>(address, options);
  }
  assert(false && "every transport kind has a client");
  return nullptr;
}

// Null is an ordinary answer here, so callers must test for it before use.
std::unique_ptr<QueryMux> openQueryMux(const ResolverAddress& address,
                                       const ResolverOptions& options,
                                       std::optional<int64_t> connections, int64_t parallel) {
  switch (address.kind) {
    case TransportKind::Tls:
      return openDotPipeline(address, options, connections, parallel);
    case TransportKind::Https:
      return openDohPipeline(address, options, connections, parallel);
    case TransportKind::Quic:
      return openDoqPipeline(address, options, connections, parallel);
    case TransportKind::PlainUdp:
    case TransportKind::PlainTcp:
    case TransportKind::DnsCrypt:
    case TransportKind::H3:
      return nullptr;
  }
  // Reached only when the kind holds a value outside those listed; with assertions compiled out,
  // the caller gets null, just as for a kind without a pipeline.
  assert(false && "every transport kind is known");
  return nullptr;
}

}  // namespace tamsevo
