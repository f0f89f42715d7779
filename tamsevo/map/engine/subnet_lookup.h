// One subnet's lookup: its attempts, each with a fresh query, and the record made of its reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/map/engine/map_settings.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/driven_exchange.h"

namespace tamsevo {

// What reading a reply into a record needs besides the record, kept between replies.
struct ReplyRoom {
  std::vector<std::string_view> owners;  // the question's name and its CNAME chain
  std::vector<const std::vector<uint8_t>*> addresses;
};

// The record of one subnet as its attempts go: both runners drive it, blocking or from a loop,
// and the question's retry rule says how many attempts there are. A reply whose client-subnet
// option names another network than the one asked is no answer for it (RFC 7871 section 7.3):
// that attempt fails. One lookup serves lookup after lookup, so a runner's slot reuses what the
// last one allocated.
class SubnetLookup {
 public:
  explicit SubnetLookup(const SubnetQuestion& question) : question_(question) {}

  // Starts the lookup of a subnet for the domain, of the resolver shown by that name, with no
  // attempt made yet; the rule allows at least one. Both texts must outlive the lookup.
  void begin(const std::string& domain, const std::string& resolver, const Subnet& subnet);
  // Starts an attempt: its query, with a fresh message ID, so that a late reply to an earlier
  // attempt is not taken. It stays valid until the next call.
  const dns::Message& startAttempt();
  // The attempt's outcome: a reply the record takes, or a failure it keeps until a later attempt
  // answers. True when the lookup is over: a reply was taken, or the rule leaves no attempt.
  bool attemptOver(const Result<dns::Message>& outcome);
  // The same for the attempt's driven exchange, over: its reply is swapped into the message the
  // lookup keeps, whose room the exchange reads its next reply over.
  bool attemptOver(DrivenExchange& exchange);

  // The record, whose texts keep their room for the next lookup unless it is moved away; a
  // record moved in (one written out already) lends its room in turn.
  MapRecord& record() { return record_; }
  // What caused the last failure; Other after a reply that was taken.
  Cause lastCause() const { return lastCause_; }

 private:
  bool attemptFailed(const Error& error);
  bool attemptReplied(const dns::Message& reply);
  void failed(const Error& error);

  const SubnetQuestion& question_;
  const std::string* domain_ = nullptr;
  Subnet subnet_;
  dns::Message query_;
  const std::string* queryDomain_ = nullptr;  // the domain query_ asks for
  SteadyTime attemptStart_{};
  dns::Message reply_;  // the last reply of a driven exchange
  ReplyRoom room_;
  std::string why_;  // why a reply's client subnet is not the one asked
  MapRecord record_;
  Cause lastCause_ = Cause::Other;
};

// Asks for the domain's records as a client in `subnet` would, on a client kept open by the
// caller for its next lookups, blocking, under the question's retry rule; the record is then
// the lookup's.
void lookUpSubnet(ResolverClient& client, SubnetLookup& lookup, const std::string& domain,
                  const std::string& resolver, const Subnet& subnet);

// How a reply's client-subnet option answers the query's; `why` says what differed when the
// option names another network.
EcsEcho echoOf(const dns::Message& query, const dns::Message& reply, std::string* why = nullptr);

// Fills a record's reply fields from a reply to `query`: the client-subnet echo and scope, the
// rcode's mnemonic, the CNAME chain from the question's name and the addresses of the asked type
// that the name or its chain own (sorted by address), and the smallest TTL among them.
void readReply(const dns::Message& query, const dns::Message& reply, MapRecord& record);
// The same with the room kept by the caller; the record's texts and lists are written over in
// place, so a record that held the fields of a reply alike takes this one without allocating.
void readReply(const dns::Message& query, const dns::Message& reply, MapRecord& record,
               ReplyRoom& room);

// The record of a subnet that was not asked because the reply of `cover` (whose record is
// given) holds for the whole network around both: the cover's reply fields, no attempt.
MapRecord inferredRecord(const Subnet& subnet, const MapRecord& cover);

// Whether a reply may stand for the other subnets its scope covers: it echoed the very network
// asked and is a NOERROR answer.
bool coversOthers(const MapRecord& record);

// The most finer cells a refined cell is split into: 2 to this power.
inline constexpr int kMostRefinedBits = 12;

// The prefix length of the finer cells a cell's record splits it into, when refining up to
// `refineTo` bits (0: never): an echoed reply whose scope is longer than the cell's prefix
// splits it into networks of that scope, at most `refineTo` and the family's bits long and at
// most 2^kMostRefinedBits of them. Nothing when the cell stays whole.
std::optional<int> refinedLength(const MapRecord& record, const Subnet& cell, int refineTo);

}  // namespace tamsevo
