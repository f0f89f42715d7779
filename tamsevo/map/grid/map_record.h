// One subnet's line of a map: what the resolver answered a client in that network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsevo {

// How the client-subnet option of a reply answered the one asked (RFC 7871 section 7.3).
enum class EcsEcho {
  kEchoed,           // family, source prefix and address as asked
  kAbsent,           // no option in the reply: the answer stands, but covers no other subnet
  kMismatch,         // another family, source prefix or address: the reply is not used
  kScopeOutOfRange,  // a scope longer than the family's address: covers no other subnet
};

struct MapRecord {
  std::string domain;                   // the name asked for
  std::string resolver;                 // the resolver asked, as its address reads (no password)
  std::string type;                     // "A" or "AAAA"
  std::string subnet;                   // the client network asked for, "10.0.0.0/16"
  std::optional<std::string> parent;    // the cell a refined subnet lies in (a finer scope's)
  std::optional<std::string> check;     // the covering subnet whose scope claim this lookup tests
  std::optional<bool> agrees;           // whether a check got the covering reply's answer set
  std::optional<EcsEcho> ecs;           // absent without a reply
  std::optional<std::string> echo;      // the reply's option as "address/source/scope"
  std::optional<int> scope;             // the reply's client-subnet scope prefix length
  std::optional<std::string> rcode;     // "NOERROR", "NXDOMAIN", ...; absent without a reply
  std::vector<std::string> cname;       // the CNAME chain from the question's name, in order
  std::vector<std::string> answers;     // the asked type's addresses of the chain, by address
  std::optional<uint32_t> ttl;          // the smallest TTL of those answers
  int attempts = 0;                     // exchanges tried for this subnet (0 when inferred)
  std::optional<int64_t> ms;            // duration of the exchange that answered
  std::optional<std::string> inferred;  // the subnet whose reply covers this one, not asked
  std::optional<std::string> error;     // the last failure's text when no reply came

  bool operator==(const MapRecord&) const = default;
};

// "echoed", "absent", "mismatch", "scope-out-of-range".
const char* ecsText(EcsEcho ecs);

}  // namespace tamsevo
