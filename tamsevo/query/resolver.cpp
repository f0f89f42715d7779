#include "tamsevo/query/resolver.h"

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/curl_connection.h"
#include "tamsevo/query/transport/dnscrypt_client.h"
#include "tamsevo/query/transport/doh_client.h"
#include "tamsevo/query/transport/plain_client.h"
#include "tamsevo/query/transport/tls_client.h"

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
      return std::unique_ptr<ResolverClient>(
          std::make_unique<TlsClient>(std::move(*parsed), options));
    case TransportKind::Https:
      return std::unique_ptr<ResolverClient>(std::make_unique<DohClient>(
          std::move(*parsed), options,
          [](const ResolverAddress& address,
             const ResolverOptions& options) -> Result<std::unique_ptr<HttpConnection>> {
            auto made = CurlConnection::open(address, options);
            if (!made.ok()) return made.error();
            return std::unique_ptr<HttpConnection>(std::move(*made));
          },
          "tcp"));
    case TransportKind::DnsCrypt:
      return std::unique_ptr<ResolverClient>(
          std::make_unique<DnsCryptClient>(std::move(*parsed), options));
    case TransportKind::H3:
    case TransportKind::Quic:
      break;
  }
  // These transports are recognised and validated, but this build cannot speak them yet.
  return Error("transport of scheme " + parsed->scheme +
               " is not available in this build: " + parsed->display());
}

}  // namespace tamsevo
