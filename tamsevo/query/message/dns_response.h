// The reduced reply read back from a reply's JSON text: its flags and answer addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// One answer record reduced to its address text: A for an A record, AAAA for an AAAA record.
struct DnsAnswer {
  std::string A;
  std::string AAAA;
};

// One reply reduced to its QR and Z flags and its answers.
struct DnsResponse {
  bool Response = false;
  bool Zero = false;
  std::vector<DnsAnswer> Answer;
};

// Reads JSON text into a fresh DnsResponse: keys match field names without regard to case,
// other keys are ignored, null leaves a field as it is (an answer list empty), and a value of
// the wrong JSON kind fails.
Result<DnsResponse> readDnsResponse(std::string_view json);

}  // namespace tamsevo
