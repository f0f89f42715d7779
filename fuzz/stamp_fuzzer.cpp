// Fuzz target for the DNS stamp decoder, fed the payload that the base64url text carries.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "tamsevo/base/encoding.h"
#include "tamsevo/query/address/dns_stamp.h"
#include "tamsevo/query/address/resolver_address.h"

namespace tamsevo::fuzz {
namespace {

[[noreturn]] void violated(const std::string& what) {
  std::fprintf(stderr, "stamp invariant violated: %s\n", what.c_str());
  std::abort();
}

template <typename Octets>
void appendLp(std::vector<uint8_t>& out, const Octets& field) {
  if (field.size() > 255) violated("a field longer than one length octet can say");
  out.push_back(static_cast<uint8_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

template <typename Items>
void appendVlp(std::vector<uint8_t>& out, const Items& items) {
  if (items.empty()) out.push_back(0);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].empty() || items[i].size() > 0x7f) violated("a list item of a wrong size");
    out.push_back(static_cast<uint8_t>(items[i].size() | (i + 1 < items.size() ? 0x80 : 0)));
    out.insert(out.end(), items[i].begin(), items[i].end());
  }
}

// The payload of a stamp holding exactly the decoded fields.
std::vector<uint8_t> encodeStamp(const DnsStamp& stamp) {
  std::vector<uint8_t> out{static_cast<uint8_t>(stamp.protocol)};
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(stamp.props >> (8 * i)));
  appendLp(out, stamp.serverAddress);
  switch (stamp.protocol) {
    case StampProtocol::Plain:
      break;
    case StampProtocol::DnsCrypt:
      appendLp(out, stamp.serverPublicKey);
      appendLp(out, stamp.providerName);
      break;
    case StampProtocol::DoH:
    case StampProtocol::DoT:
    case StampProtocol::DoQ:
      appendVlp(out, stamp.hashes);
      appendLp(out, stamp.providerName);
      if (stamp.protocol == StampProtocol::DoH) appendLp(out, stamp.path);
      if (!stamp.bootstrapIps.empty()) appendVlp(out, stamp.bootstrapIps);
      break;
  }
  return out;
}

bool sameFields(const DnsStamp& a, const DnsStamp& b) {
  return a.protocol == b.protocol && a.props == b.props && a.serverAddress == b.serverAddress &&
         a.serverPublicKey == b.serverPublicKey && a.providerName == b.providerName &&
         a.path == b.path && a.hashes == b.hashes && a.bootstrapIps == b.bootstrapIps;
}

std::string stampText(std::span<const uint8_t> payload) {
  return "sdns://" + base64UrlText(payload);
}

}  // namespace

void stampInput(std::span<const uint8_t> input) {
  const std::string text = stampText(input);
  auto stamp = decodeDnsStamp(text);
  if (!stamp.ok()) {
    const std::string& why = stamp.error().message();
    // The text is canonical base64url, so only the payload itself may be refused.
    if (why.empty() || why.starts_with("illegal base64")) violated("refused: " + why);
  } else {
    // The decoded fields, written out again, decode to the same fields; the payload can only
    // have been longer (empty list items are dropped).
    const std::vector<uint8_t> again = encodeStamp(*stamp);
    if (again.size() > input.size()) violated("fields larger than their payload");
    auto reread = decodeDnsStamp(stampText(again));
    if (!reread.ok()) violated("re-encoded stamp refused: " + reread.error().message());
    if (!sameFields(*stamp, *reread)) violated("re-encoded stamp reads differently");
    if (checkStampFields(*stamp).ok()) {
      for (const auto& hash : stamp->hashes) {
        if (hash.size() != 32) violated("a certificate hash of the wrong size passed");
      }
      if (stamp->protocol == StampProtocol::DnsCrypt && stamp->serverPublicKey.size() != 32) {
        violated("a DNSCrypt key of the wrong size passed");
      }
    }
  }
  // The whole address parser on the same text: every refusal says why, and a stamp the
  // decoder refused is refused there too.
  auto address = parseResolverAddress(text);
  if (!address.ok() && address.error().message().empty()) violated("empty address error text");
  if (address.ok() && !stamp.ok()) violated("address accepted a stamp the decoder refused");
}

}  // namespace tamsevo::fuzz

#ifdef TAMSEVO_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamsevo::fuzz::stampInput(std::span<const uint8_t>(data, size));
  return 0;
}
#endif
