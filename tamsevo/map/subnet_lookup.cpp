/*
 * Asks a resolver for the answers one subnet gets and turns the reply into a MapRecord.
 * lookUpSubnet repeats failed exchanges and hands the first reply to readReply, while
 * inferredRecord builds a record with no exchange from the reply fields of another.
 */
#include "tamsevo/map/subnet_lookup.h"

#include <algorithm>
#include <chrono>

#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/message/query_builder.h"

namespace tamsevo {

MapRecord lookUpSubnet(ResolverClient& client, const SubnetQuestion& question,
                       const Subnet& subnet) {
  MapRecord record;
  record.subnet = subnet.text();
  // With retries at 2, left runs through 2, 1 and 0: three exchanges at most. Only a failed
  // exchange goes round again; a reply ends the loop whatever its rcode.
  for (int64_t left = question.retries; left >= 0; --left) {
    // A fresh message ID for every attempt, so a late reply to an earlier one is not taken.
    const dns::Message query =
        buildClientSubnetQuery(question.domain, question.type, subnet.address(), subnet.length);
    ++record.attempts;
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.exchange(query);
    if (!reply.ok()) {
      record.error = reply.error().message();
      continue;
    }
    record.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    // Drops the message of an earlier failed attempt, so error stays set only when no attempt was
    // answered.
    record.error.reset();
    readReply(*reply, question.type, record);
    break;
  }
  return record;
}

void readReply(const dns::Message& reply, uint16_t type, MapRecord& record) {
  if (const dns::ClientSubnetOption* subnet = dns::clientSubnetOption(reply)) {
    record.scope = subnet->SourceScope;
  }
  record.rcode = dns::rcodeText(reply.Rcode);
  record.answers.clear();
  record.ttl.reset();
  for (const dns::Record& answer : reply.Answer) {
    // Passes over records of other types, such as the CNAMEs that lead to the addresses.
    if (answer.Hdr.Rrtype != type || answer.Fields.empty()) continue;
    const auto* octets = std::get_if<std::vector<uint8_t>>(&answer.Fields.front());
    if (octets == nullptr) continue;
    record.answers.push_back(addressText(*octets));
    // The first answer's own TTL stands in for the missing minimum: 300 and then 60 give 300, then
    // 60.
    record.ttl = std::min(record.ttl.value_or(answer.Hdr.Ttl), answer.Hdr.Ttl);
  }
  // Servers may rotate their addresses from reply to reply; sorted, equal sets give equal lists.
  std::sort(record.answers.begin(), record.answers.end());
}

MapRecord inferredRecord(const Subnet& subnet, const MapRecord& cover) {
  MapRecord record;
  record.subnet = subnet.text();
  record.scope = cover.scope;
  record.rcode = cover.rcode;
  record.answers = cover.answers;
  record.ttl = cover.ttl;
  record.inferred = cover.subnet;
  return record;
}

}  // namespace tamsevo
