/*
 * Builds DNS query messages. recursiveQuery makes the common part, one question under a fresh ID,
 * and the client-subnet builders then add their option inside an OPT record. optRecord and
 * optionsOf work as a pair that finds or creates the place for that option. To ask about many
 * networks, a caller can build one query and pass it repeatedly to reaskClientSubnetQuery, which
 * rewrites the option in place.
 */
#include "tamsevo/query/message/query_builder.h"

#include <algorithm>
#include <string>

#include "tamsevo/platform/process.h"
#include "tamsevo/platform/random.h"
#include "tamsevo/query/message/cidr.h"
#include "tamsevo/query/message/dns_names.h"

namespace tamsevo {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeHttps = 65;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kUdpPayloadSize = 4096;
constexpr uint16_t kOptionClientSubnet = 8;
constexpr uint16_t kFamilyIPv4 = 1;
constexpr uint16_t kFamilyIPv6 = 2;

dns::Message recursiveQuery(std::string_view domain, uint16_t type) {
  dns::Message message;
  message.Id = randomId();
  message.RecursionDesired = true;
  message.Question.push_back({fullyQualified(domain), type, kClassIn});
  return message;
}

// The message's OPT record is its last record of type 41 in Extra; one is added, with the UDP
// payload size given, when there is none.
dns::Record& optRecord(dns::Message& message, uint16_t udpPayloadSize = kUdpPayloadSize) {
  auto found = std::find_if(message.Extra.rbegin(), message.Extra.rend(),
                            [](const dns::Record& r) { return r.Hdr.Rrtype == dns::kTypeOpt; });
  if (found == message.Extra.rend()) {
    dns::Record opt;
    opt.Hdr = {".", dns::kTypeOpt, udpPayloadSize, 0, 0};
    message.Extra.push_back(std::move(opt));
    // push_back may move the records to new storage, which leaves the old iterator invalid, so it
    // is taken again; the new record is now the last.
    found = message.Extra.rbegin();
  }
  // Guarantees a first field, which optionsOf relies on when it calls front().
  if (found->Fields.empty()) found->Fields.emplace_back(std::vector<dns::EdnsOption>{});
  return *found;
}

std::vector<dns::EdnsOption>& optionsOf(dns::Record& opt) {
  // A first field of another alternative is replaced by an empty option list, since std::get would
  // throw on it.
  if (!std::holds_alternative<std::vector<dns::EdnsOption>>(opt.Fields.front())) {
    opt.Fields.front() = std::vector<dns::EdnsOption>{};
  }
  return std::get<std::vector<dns::EdnsOption>>(opt.Fields.front());
}

}  // namespace

std::string fullyQualified(std::string_view domain) {
  std::string name(domain);
  if (!dns::isFullyQualified(name)) name += '.';
  return name;
}

uint16_t randomId() {
  // Each thread keeps a stock of octets from one read of the source and takes an ID's two from
  // it: a sweep's lookups then cost one system call per 32 IDs rather than one each.
  thread_local uint8_t stock[64];
  // Starting at the full size marks the stock as used up, so a thread's first call fills it. The
  // size must stay even, or the test for equality would miss the end.
  thread_local size_t taken = sizeof stock;
  if (taken == sizeof stock) {
    if (Status filled = fillRandom(stock); !filled.ok()) {
      // Nothing else can be done without an ID; the write's outcome no longer matters.
      writeStandard(StandardStream::Error,
                    "dns: reading random id failed: " + filled.error().message() + "\n");
      exitNow(2);
    }
    taken = 0;
  }
  // The first octet is the high one: 0x12 and 0x34 give 0x1234.
  const uint16_t id = static_cast<uint16_t>(stock[taken] << 8 | stock[taken + 1]);
  taken += 2;
  return id;
}

Result<dns::Message> buildAddressQuery(std::string_view domain, int64_t ipVersion,
                                       std::string_view subnet) {
  dns::Message message = recursiveQuery(domain, ipVersion == 6 ? kTypeAAAA : kTypeA);
  auto cidr = parseCidr(subnet);
  if (!cidr.ok()) return cidr.error();

  dns::ClientSubnetOption option;
  option.Code = kOptionClientSubnet;
  option.Family = kFamilyIPv4;
  option.SourceNetmask = static_cast<uint8_t>(prefixLength(cidr->Mask));
  option.SourceScope = 0;
  option.Address = std::move(cidr->Network);

  optionsOf(optRecord(message)).emplace_back(std::move(option));
  return message;
}

dns::Message buildClientSubnetQuery(std::string_view domain, uint16_t type,
                                    std::span<const uint8_t> network, int prefixLength,
                                    uint16_t udpPayloadSize) {
  dns::Message message = recursiveQuery(domain, type);
  dns::ClientSubnetOption option;
  option.Code = kOptionClientSubnet;
  // The family follows from the length alone: 4 octets mean IPv4 and any other length is labelled
  // IPv6, so callers must pass 4 or 16.
  option.Family = network.size() == 4 ? kFamilyIPv4 : kFamilyIPv6;
  option.SourceNetmask = static_cast<uint8_t>(prefixLength);
  option.SourceScope = 0;
  option.Address.assign(network.begin(), network.end());
  optionsOf(optRecord(message, udpPayloadSize)).emplace_back(std::move(option));
  return message;
}

bool reaskClientSubnetQuery(dns::Message& query, std::span<const uint8_t> network,
                            int prefixLength) {
  auto opt = std::find_if(query.Extra.rbegin(), query.Extra.rend(),
                          [](const dns::Record& r) { return r.Hdr.Rrtype == dns::kTypeOpt; });
  if (opt == query.Extra.rend() || opt->Fields.empty()) return false;
  auto* options = std::get_if<std::vector<dns::EdnsOption>>(&opt->Fields.front());
  // A query with further options is refused, as this one is rewritten on the assumption that it
  // stands alone.
  if (options == nullptr || options->size() != 1) return false;
  auto* option = std::get_if<dns::ClientSubnetOption>(&options->front());
  // Equal address lengths stand for the same family, so Family can stay as it is and the copy
  // below fits the octets already there. The checks all come before the first write, which keeps a
  // refused query unchanged.
  if (option == nullptr || option->Address.size() != network.size()) return false;
  option->SourceNetmask = static_cast<uint8_t>(prefixLength);
  option->SourceScope = 0;
  std::copy(network.begin(), network.end(), option->Address.begin());
  query.Id = randomId();
  return true;
}

dns::Message buildHttpsQuery(std::string_view domain) {
  return recursiveQuery(domain, kTypeHttps);
}

}  // namespace tamsevo
