// One subnet's line of a map: what the resolver answered a client in that network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsevo {

struct MapRecord {
  std::string subnet;                   // the client network asked for, "10.0.0.0/16"
  std::optional<int> scope;             // the reply's client-subnet scope prefix length
  std::optional<std::string> rcode;     // "NOERROR", "NXDOMAIN", ...; absent without a reply
  std::vector<std::string> answers;     // the asked type's address texts, sorted
  std::optional<uint32_t> ttl;          // the smallest TTL of those answers
  int attempts = 0;                     // exchanges tried for this subnet (0 when inferred)
  std::optional<int64_t> ms;            // duration of the exchange that answered
  std::optional<std::string> inferred;  // the subnet whose reply covers this one, not asked
  std::optional<std::string> error;     // the last failure's text when no reply came
};

}  // namespace tamsevo
