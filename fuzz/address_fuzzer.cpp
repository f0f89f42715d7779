// Fuzz target for the resolver-address parser, its validation and DNS stamps.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_targets.h"
#include "tamsevo/query/address/host_name.h"
#include "tamsevo/query/address/resolver_address.h"

namespace tamsevo::fuzz {
namespace {

[[noreturn]] void violated(const std::string& what) {
  std::fprintf(stderr, "address invariant violated: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void addressInput(std::span<const uint8_t> input) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto address = parseResolverAddress(text);
  if (address.ok()) {
    std::string shown = address->display();
    std::string hostPort = address->hostPort();
    bool https = address->kind == TransportKind::Https || address->kind == TransportKind::H3;
    if (https) {
      // The user information is shown, its password as "xxxxx".
      if (shown.find(hostPort) == std::string::npos) violated("display without host and port");
      if (address->password && shown.find(":xxxxx@") == std::string::npos) {
        violated("display of an address with a password does not hide it: " + shown);
      }
    } else if (!shown.ends_with(hostPort) || shown.find('@') < shown.size() - hostPort.size()) {
      // Every other kind is shown as an optional scheme and its host and port, nothing else.
      violated("display other than scheme, host and port: " + shown);
    }
  } else if (address.error().message().empty()) {
    violated("empty error text");
  }
  auto host = validateHostName(text);
  if (!host.ok() && host.error().message().empty()) violated("empty host name error text");
}

}  // namespace tamsevo::fuzz

#ifdef TAMSEVO_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamsevo::fuzz::addressInput(std::span<const uint8_t>(data, size));
  return 0;
}
#endif
