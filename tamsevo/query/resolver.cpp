#include "tamsevo/query/resolver.h"

#include "tamsevo/query/plain_client.h"
#include "tamsevo/query/resolver_address.h"

namespace tamsevo {

Result<std::unique_ptr<ResolverClient>> openResolverClient(std::string_view address,
                                                           const ResolverOptions& options) {
  auto parsed = parseResolverAddress(address);
  if (!parsed.ok()) return parsed.error();
  switch (parsed->kind) {
    case TransportKind::PlainUdp:
    case TransportKind::PlainTcp:
      return std::unique_ptr<ResolverClient>(
          std::make_unique<PlainClient>(std::move(*parsed), options));
    case TransportKind::Tls:
    case TransportKind::Https:
    case TransportKind::H3:
    case TransportKind::Quic:
    case TransportKind::DnsCrypt:
      break;
  }
  // These transports are recognised and validated, but this build cannot speak them yet.
  return Error("transport of scheme " + parsed->scheme + " is not available in this build: " +
               parsed->display());
}

}  // namespace tamsevo
