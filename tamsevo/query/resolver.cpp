#include "tamsevo/query/resolver.h"

#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "tamsevo/base/kept_until_exit.h"
#include "tamsevo/base/lock_guarded.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/dnscrypt_client.h"
#include "tamsevo/query/transport/doh_client.h"
#include "tamsevo/query/transport/doq_client.h"
#include "tamsevo/query/transport/dot_client.h"
#include "tamsevo/query/transport/http/h3_connection.h"
#include "tamsevo/query/transport/http/https_connection.h"
#include "tamsevo/query/transport/plain_client.h"

namespace tamsevo {
namespace {

// The address parsed, or its error. Every lookup of a run opens its client from the same text,
// and parsing gives the same outcome for the same text: the last one is kept for the next.
Result<ResolverAddress> parsedAddress(std::string_view text) {
  using Parsed = std::pair<std::string, Result<ResolverAddress>>;
  // Lookups may still open clients while the process exits.
  static KeptUntilExit<LockGuarded<std::optional<Parsed>>> last;
  {
    auto kept = last->lock();
    if (*kept && (*kept)->first == text) return (*kept)->second;
  }
  Result<ResolverAddress> parsed = parseResolverAddress(text);
  last->lock()->emplace(std::string(text), parsed);
  return parsed;
}

}  // namespace

Result<std::unique_ptr<ResolverClient>> openResolverClient(std::string_view address,
                                                           const ResolverOptions& options) {
  auto parsed = parsedAddress(address);
  if (!parsed.ok()) return parsed.error();
  switch (parsed->kind) {
    case TransportKind::PlainUdp:
    case TransportKind::PlainTcp:
      return std::unique_ptr<ResolverClient>(
          std::make_unique<PlainClient>(std::move(*parsed), options));
    case TransportKind::Tls:
      return std::unique_ptr<ResolverClient>(
          std::make_unique<DotClient>(std::move(*parsed), options));
    case TransportKind::Https:
      return std::unique_ptr<ResolverClient>(std::make_unique<DohClient>(
          std::move(*parsed), options,
          [](HttpSettings settings) -> Result<std::unique_ptr<HttpConnection>> {
            return std::unique_ptr<HttpConnection>(
                std::make_unique<HttpsConnection>(std::move(settings)));
          },
          "tcp"));
    case TransportKind::DnsCrypt:
      return std::unique_ptr<ResolverClient>(
          std::make_unique<DnsCryptClient>(std::move(*parsed), options));
    case TransportKind::H3: {
      // The session tickets of one client's connections, for 0-RTT when it connects again.
      auto resumption = std::make_shared<QuicResumption>();
      return std::unique_ptr<ResolverClient>(std::make_unique<DohClient>(
          std::move(*parsed), options,
          [resumption](HttpSettings settings) -> Result<std::unique_ptr<HttpConnection>> {
            auto made = H3Connection::open(std::move(settings), resumption);
            if (!made.ok()) return made.error();
            return std::unique_ptr<HttpConnection>(std::move(*made));
          },
          "udp"));
    }
    case TransportKind::Quic:
      return std::unique_ptr<ResolverClient>(
          std::make_unique<DoqClient>(std::move(*parsed), options));
  }
  assert(false && "every transport kind has a client");
  return Error("unsupported url scheme: " + parsed->scheme);
}

}  // namespace tamsevo
