// The JSON text of a DNS message, and the reduced record read back from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {

// Compact JSON text of a reply: the header fields, then the sections with every record in the
// fields of its kind; nullptr (no reply) gives "null". Fails only for an address field that
// holds neither 0, 4 nor 16 octets, or a record whose fields do not fit its kind.
Result<std::string> renderJson(const dns::Message* reply);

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
