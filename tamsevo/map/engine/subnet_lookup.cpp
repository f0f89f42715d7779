/*
 * Carries one subnet's question through its attempts and turns the outcome into a record. `begin`
 * resets the lookup, then the caller alternates `startAttempt` and `attemptOver` until the latter
 * returns true, when the record is complete. A reply whose client-subnet echo differs from the
 * query is a failed attempt; any other reply ends the lookup, whatever its rcode. The functions at
 * the end work on records: they copy a reply to another subnet, tell whether it may be copied, and
 * pick a finer prefix length.
 */
#include "tamsevo/map/engine/subnet_lookup.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/message/dns_names.h"
#include "tamsevo/query/message/query_builder.h"

namespace tamsevo {
namespace {

constexpr uint16_t kTypeCname = 5;

template <typename T>
void appendNumber(std::string& out, T value) {
  // A 64-bit integer takes at most 20 characters in decimal, sign included, so the conversion has
  // room and its error code is not looked at.
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, written.ptr);
}

// The client-subnet option as kdig shows it: "address/source/scope", appended to `out`.
void appendEchoText(std::string& out, const dns::ClientSubnetOption& option) {
  appendAddressText(out, option.Address);
  out += '/';
  appendNumber(out, option.SourceNetmask);
  out += '/';
  appendNumber(out, option.SourceScope);
}

std::string echoText(const dns::ClientSubnetOption& option) {
  std::string text;
  appendEchoText(text, option);
  return text;
}

// An optional text made empty and present, the room of a text it held kept.
std::string& emptied(std::optional<std::string>& text) {
  if (!text) return text.emplace();
  text->clear();
  return *text;
}

// The next of `used` texts of a list, emptied: one the list holds, its room kept, or a new one.
std::string& nextText(std::vector<std::string>& list, size_t& used) {
  // Callers count in `used` and cut the list to that count afterwards, which drops texts left from
  // an earlier lookup.
  if (used == list.size()) list.emplace_back();
  std::string& text = list[used++];
  text.clear();
  return text;
}

// The name field of a CNAME record, or nothing.
const std::string* cnameTarget(const dns::Record& record) {
  if (record.Hdr.Rrtype != kTypeCname || record.Fields.empty()) return nullptr;
  return std::get_if<std::string>(&record.Fields.front());
}

}  // namespace

// Only the address of `domain` is kept, so the string must outlive the lookup's attempts. The same
// address later also decides whether the last query can be reused.
void SubnetLookup::begin(const std::string& domain, const std::string& resolver,
                         const Subnet& subnet) {
  assert(question_.retry.attempts() > 0 && "a map asks every subnet at least once");
  domain_ = &domain;
  subnet_ = subnet;
  // Written over in place, so that texts keep their room. The echo, the rcode, the CNAME chain
  // and the answers are set or cleared by the attempt that ends the lookup (a reply taken, or
  // the last failure).
  record_.domain = domain;
  record_.resolver = resolver;
  record_.type = dns::typeText(question_.type);
  record_.subnet.clear();
  subnet.appendText(record_.subnet);
  record_.parent.reset();
  record_.check.reset();
  record_.agrees.reset();
  record_.ecs.reset();
  record_.scope.reset();
  record_.ttl.reset();
  record_.attempts = 0;
  record_.ms.reset();
  record_.inferred.reset();
  record_.error.reset();
  lastCause_ = Cause::Other;
}

const dns::Message& SubnetLookup::startAttempt() {
  // The last query asked for the same domain is asked anew for this subnet, in place.
  if (queryDomain_ != domain_ ||
      !reaskClientSubnetQuery(query_, subnet_.address(), subnet_.length)) {
    query_ = buildClientSubnetQuery(*domain_, question_.type, subnet_.address(), subnet_.length,
                                    question_.ednsSize);
    queryDomain_ = domain_;
  }
  // Counted before the exchange, so the retry rule already sees this attempt when its outcome
  // comes in. The clock restarts too: `ms` covers the attempt that got the reply, not the ones
  // before it.
  ++record_.attempts;
  attemptStart_ = std::chrono::steady_clock::now();
  return query_;
}

bool SubnetLookup::attemptOver(const Result<dns::Message>& outcome) {
  return outcome.ok() ? attemptReplied(*outcome) : attemptFailed(outcome.error());
}

bool SubnetLookup::attemptOver(DrivenExchange& exchange) {
  Status outcome = exchange.finishInto(reply_);
  return outcome.ok() ? attemptReplied(reply_) : attemptFailed(outcome.error());
}

// False asks the caller for another `startAttempt`; true means the rule has no attempt left and
// the record keeps this failure.
bool SubnetLookup::attemptFailed(const Error& error) {
  failed(error);
  return question_.retry.leftAfter(record_.attempts) == 0;
}

bool SubnetLookup::attemptReplied(const dns::Message& reply) {
  why_.clear();
  if (echoOf(query_, reply, &why_) == EcsEcho::kMismatch) {
    failed(Error(why_));
    // Set after `failed`, which clears both fields, so that the record still shows the wrong echo.
    // A mismatch is found only when the reply has the option, so the pointer below is not null.
    record_.ecs = EcsEcho::kMismatch;
    appendEchoText(emptied(record_.echo), *dns::clientSubnetOption(reply));
    return question_.retry.leftAfter(record_.attempts) == 0;
  }
  record_.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - attemptStart_)
                   .count();
  // An earlier attempt of this lookup may have failed; its error must not stay beside the reply
  // that followed.
  record_.error.reset();
  lastCause_ = Cause::Other;
  readReply(query_, reply, record_, room_);
  return true;
}

// Scope, TTL and `ms` need no clearing here: `begin` emptied them, and only a reply that ends the
// lookup sets them.
void SubnetLookup::failed(const Error& error) {
  // The record tells of the last attempt alone.
  record_.ecs.reset();
  record_.echo.reset();
  record_.rcode.reset();
  record_.cname.clear();
  record_.answers.clear();
  record_.error = error.message();
  lastCause_ = error.cause();
}

// Blocking form of the cycle that MuxRunner drives through callbacks. The result is left in the
// lookup's record.
void lookUpSubnet(ResolverClient& client, SubnetLookup& lookup, const std::string& domain,
                  const std::string& resolver, const Subnet& subnet) {
  lookup.begin(domain, resolver, subnet);
  // Each round ends one attempt, and the rule allows a bounded number.
  while (!lookup.attemptOver(client.exchange(lookup.startAttempt()))) {
  }
}

EcsEcho echoOf(const dns::Message& query, const dns::Message& reply, std::string* why) {
  const dns::ClientSubnetOption* asked = dns::clientSubnetOption(query);
  const dns::ClientSubnetOption* echoed = dns::clientSubnetOption(reply);
  if (echoed == nullptr || asked == nullptr) return EcsEcho::kAbsent;
  std::vector<std::string> differ;
  if (echoed->Family != asked->Family) differ.push_back("another family");
  if (echoed->SourceNetmask != asked->SourceNetmask) differ.push_back("another source prefix");
  // Addresses are compared only within one family, so a change of family is not reported a second
  // time as another address.
  if (echoed->Family == asked->Family && echoed->Address != asked->Address) {
    differ.push_back("another address");
  }
  if (!differ.empty()) {
    if (why != nullptr) {
      *why = "the reply's client subnet " + echoText(*echoed) + " is not the one asked, " +
             addressText(asked->Address) + "/" + std::to_string(asked->SourceNetmask) + ": ";
      for (const std::string& what : differ) {
        if (&what != &differ.front()) *why += ", ";
        *why += what;
      }
    }
    return EcsEcho::kMismatch;
  }
  // Scope is checked against the address width in bits: with four octets, 32 passes and 33 is out
  // of range.
  if (echoed->SourceScope > echoed->Address.size() * 8) return EcsEcho::kScopeOutOfRange;
  return EcsEcho::kEchoed;
}

void readReply(const dns::Message& query, const dns::Message& reply, MapRecord& record) {
  ReplyRoom room;
  readReply(query, reply, record, room);
}

// `room` lends only its capacity. The views and pointers put in it refer to `query` and `reply`,
// so each call fills it afresh rather than read what the last one left.
void readReply(const dns::Message& query, const dns::Message& reply, MapRecord& record,
               ReplyRoom& room) {
  record.ecs = echoOf(query, reply);
  record.scope.reset();
  if (const dns::ClientSubnetOption* subnet = dns::clientSubnetOption(reply)) {
    appendEchoText(emptied(record.echo), *subnet);
    record.scope = subnet->SourceScope;
  } else {
    record.echo.reset();
  }
  emptied(record.rcode) += dns::rcodeText(reply.Rcode);

  // The chain of CNAMEs from the question's name; each hop takes one record, so a loop ends.
  const uint16_t type = query.Question.front().Qtype;
  std::vector<std::string_view>& owners = room.owners;
  owners.assign(1, query.Question.front().Name);
  size_t cnames = 0;
  for (size_t hop = 0; hop < reply.Answer.size(); ++hop) {
    auto next = std::find_if(reply.Answer.begin(), reply.Answer.end(), [&](const dns::Record& r) {
      return cnameTarget(r) != nullptr && dns::equalNames(r.Hdr.Name, owners.back());
    });
    if (next == reply.Answer.end()) break;
    const std::string& target = *cnameTarget(*next);
    // A target already in the chain closes a loop and is not recorded: with a to b and b to a,
    // asked for a, the chain holds just b.
    if (std::any_of(owners.begin(), owners.end(),
                    [&](std::string_view owner) { return dns::equalNames(owner, target); })) {
      break;
    }
    nextText(record.cname, cnames) += target;
    owners.push_back(target);
  }
  record.cname.resize(cnames);

  std::vector<const std::vector<uint8_t>*>& addresses = room.addresses;
  addresses.clear();
  record.ttl.reset();
  for (const dns::Record& answer : reply.Answer) {
    if (answer.Hdr.Rrtype != type || answer.Fields.empty()) continue;
    const auto* octets = std::get_if<std::vector<uint8_t>>(&answer.Fields.front());
    if (octets == nullptr) continue;
    // An address counts when it belongs to the question's name or any name the chain reached;
    // records of unrelated names are passed over.
    const bool owned = std::any_of(owners.begin(), owners.end(), [&](std::string_view owner) {
      return dns::equalNames(answer.Hdr.Name, owner);
    });
    if (!owned) continue;
    addresses.push_back(octets);
    // The smallest TTL of the addresses taken is kept: 300 and 60 give 60.
    record.ttl = std::min(record.ttl.value_or(answer.Hdr.Ttl), answer.Hdr.Ttl);
  }
  // By address: shorter (IPv4) first, then octet by octet.
  std::sort(addresses.begin(), addresses.end(), [](const auto* a, const auto* b) {
    // The fixed order also lets `answerKey` match two replies that list the same addresses
    // differently.
    return a->size() != b->size() ? a->size() < b->size() : *a < *b;
  });
  size_t written = 0;
  for (const std::vector<uint8_t>* octets : addresses)
    appendAddressText(nextText(record.answers, written), *octets);
  record.answers.resize(written);
}

// The reply's fields are copied from the covering record, while zero attempts and `inferred` show
// that this subnet was not asked itself and whose reply it carries.
MapRecord inferredRecord(const Subnet& subnet, const MapRecord& cover) {
  MapRecord record = cover;
  record.subnet = subnet.text();
  record.attempts = 0;
  record.ms.reset();
  record.error.reset();
  record.inferred = cover.subnet;
  return record;
}

bool coversOthers(const MapRecord& record) {
  // An empty rcode compares unequal, so a record without a reply never covers others.
  return record.ecs == EcsEcho::kEchoed && record.rcode == "NOERROR";
}

std::optional<int> refinedLength(const MapRecord& record, const Subnet& cell, int refineTo) {
  // Three caps apply: the configured length, the address width in bits, and the number of bits one
  // step may add.
  const int most = std::min({refineTo, cell.size * 8, cell.length + kMostRefinedBits});
  // A scope no longer than the cell's own prefix claims nothing finer. Unlike `coversOthers`, the
  // rcode plays no part.
  if (refineTo == 0 || !record.scope || record.ecs != EcsEcho::kEchoed ||
      *record.scope <= cell.length || cell.length >= most) {
    return std::nullopt;
  }
  // For an IPv4 /20 cell with `refineTo` 24, and `kMostRefinedBits` of at least 4, scope 22 gives
  // 22 and scope 30 is lowered to 24.
  return std::min(*record.scope, most);
}

}  // namespace tamsevo
