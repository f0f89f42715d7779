// Fuzz target for the reply parser and the JSON writer and reader.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/message/dns_json.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/message/dns_response.h"
#include "tamsevo/query/transport/doq_framing.h"

namespace tamsevo::fuzz {
namespace {

[[noreturn]] void violated(const std::string& what) {
  std::fprintf(stderr, "reply invariant violated: %s\n", what.c_str());
  std::abort();
}

// The address text the reduced reply must hold for one record: its address for an A (or AAAA)
// record, empty for every other type.
std::string expectedText(const dns::Record& record, uint16_t type) {
  if (record.Hdr.Rrtype != type || record.Fields.empty()) return "";
  const auto* octets = std::get_if<std::vector<uint8_t>>(&record.Fields.front());
  if (octets == nullptr) violated("address field of the wrong form");
  return addressText(*octets);
}

}  // namespace

// The DNS-over-QUIC framing reader on the input as a whole reply stream: a message it accepts
// lies inside the stream, fits the announced length exactly and is at most 65,535 octets; it is
// then checked as a reply of its own.
static void doqStreamInput(std::span<const uint8_t> input) {
  for (DoqFraming framing : {DoqFraming::LengthPrefixed, DoqFraming::ToEndOfStream}) {
    auto message = doqReplyMessage(input, framing);
    if (!message.ok()) continue;
    if (message->empty() || message->size() > 65535) violated("doq message of a wrong size");
    if (message->data() + message->size() != input.data() + input.size()) {
      violated("doq message does not run to the end of the stream");
    }
    if (framing == DoqFraming::LengthPrefixed &&
        (message->size() != input.size() - 2 ||
         message->size() != (static_cast<size_t>(input[0]) << 8 | input[1]))) {
      violated("doq message length differs from its prefix");
    }
    if (framing == DoqFraming::LengthPrefixed) replyMessage(*message);
  }
}

void replyInput(std::span<const uint8_t> input) {
  replyMessage(input);
  doqStreamInput(input);
}

void replyMessage(std::span<const uint8_t> input) {
  auto message = dns::unpack(input);
  if (!message.ok()) {
    if (message.error().message().rfind("dns: ", 0) != 0) {
      violated("unpack error without the dns prefix: " + message.error().message());
    }
    return;
  }
  auto json = renderJson(&*message);
  if (!json.ok()) violated("a parsed reply does not render: " + json.error().message());
  auto response = readDnsResponse(*json);
  if (!response.ok()) violated("rendered text does not read back: " + response.error().message());
  if (response->Response != message->Response || response->Zero != message->Zero) {
    violated("flags differ after reading back");
  }
  if (response->Answer.size() != message->Answer.size()) violated("answer count differs");
  for (size_t i = 0; i < message->Answer.size(); ++i) {
    const dns::Record& record = message->Answer[i];
    if (response->Answer[i].A != expectedText(record, 1) ||
        response->Answer[i].AAAA != expectedText(record, 28)) {
      violated("answer " + std::to_string(i) + " reads back another address");
    }
  }
}

}  // namespace tamsevo::fuzz

#ifdef TAMSEVO_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamsevo::fuzz::replyInput(std::span<const uint8_t>(data, size));
  return 0;
}
#endif
