#include "tamsevo/query/resolver.h"

#include "tamsevo/cli/notice.h"
#include "tamsevo/query/https_client.h"
#include "tamsevo/query/plain_client.h"
#include "tamsevo/query/resolver_address.h"
#include "tamsevo/query/tls_client.h"

namespace tamsevo {

Error noteTimeout(Error error, const std::string& address, const char* proto) {
  if (error.isTimeout()) {
    logNotice("ERROR", "response received",
              {{"addr", address}, {"proto", proto}, {"status", error.message()}});
  }
  return error;
}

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
      return std::unique_ptr<ResolverClient>(
          std::make_unique<HttpsClient>(std::move(*parsed), options));
    case TransportKind::H3:
    case TransportKind::Quic:
    case TransportKind::DnsCrypt:
      break;
  }
  // These transports are recognised and validated, but this build cannot speak them yet.
  return Error("transport of scheme " + parsed->scheme +
               " is not available in this build: " + parsed->display());
}

}  // namespace tamsevo
