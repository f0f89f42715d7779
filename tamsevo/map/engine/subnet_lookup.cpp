#include "tamsevo/map/engine/subnet_lookup.h"

#include <algorithm>
#include <chrono>

#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/message/query_builder.h"

namespace tamsevo {

void SubnetLookup::begin(const Subnet& subnet) {
  subnet_ = subnet;
  record_ = MapRecord();
  record_.subnet = subnet.text();
}

const dns::Message& SubnetLookup::startAttempt() {
  query_ =
      buildClientSubnetQuery(question_.domain, question_.type, subnet_.address(), subnet_.length);
  ++record_.attempts;
  attemptStart_ = std::chrono::steady_clock::now();
  return query_;
}

void SubnetLookup::answered(const dns::Message& reply) {
  record_.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - attemptStart_)
                   .count();
  record_.error.reset();
  readReply(reply, question_.type, record_);
}

void SubnetLookup::failed(const Error& error) {
  record_.error = error.message();
}

bool SubnetLookup::anotherAttempt() const {
  return question_.retry.leftAfter(record_.attempts) > 0;
}

MapRecord lookUpSubnet(ResolverClient& client, const SubnetQuestion& question,
                       const Subnet& subnet) {
  SubnetLookup lookup(question);
  lookup.begin(subnet);
  auto reply = attemptInTurn<dns::Message>(
      question.retry, [&] { return client.exchange(lookup.startAttempt()); },
      [&](const Error& error, int64_t) { lookup.failed(error); });
  if (reply) lookup.answered(*reply);
  return std::move(lookup.record());
}

void readReply(const dns::Message& reply, uint16_t type, MapRecord& record) {
  if (const dns::ClientSubnetOption* subnet = dns::clientSubnetOption(reply)) {
    record.scope = subnet->SourceScope;
  }
  record.rcode = dns::rcodeText(reply.Rcode);
  record.answers.clear();
  record.ttl.reset();
  for (const dns::Record& answer : reply.Answer) {
    if (answer.Hdr.Rrtype != type || answer.Fields.empty()) continue;
    const auto* octets = std::get_if<std::vector<uint8_t>>(&answer.Fields.front());
    if (octets == nullptr) continue;
    record.answers.push_back(addressText(*octets));
    record.ttl = std::min(record.ttl.value_or(answer.Hdr.Ttl), answer.Hdr.Ttl);
  }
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
