// One subnet's lookup: its attempts, each with a fresh query, and the record made of its reply.
#pragma once

#include <cstdint>

#include "tamsevo/base/result.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/map/engine/map_settings.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// The record of one subnet as its attempts go: both runners drive it, blocking or from a loop,
// and the question's retry rule says how many attempts there are. One serves lookup after
// lookup, so a runner's slot reuses what the last one allocated.
class SubnetLookup {
 public:
  explicit SubnetLookup(const SubnetQuestion& question) : question_(question) {}

  // Starts the lookup of a subnet, with no attempt made yet.
  void begin(const Subnet& subnet);

  // Starts an attempt: its query, with a fresh message ID, so that a late reply to an earlier
  // attempt is not taken. It stays valid until the next call.
  const dns::Message& startAttempt();
  // The attempt got a reply: the record takes its fields and the attempt's duration.
  void answered(const dns::Message& reply);
  // The attempt failed: the record keeps the failure's text until a later one answers.
  void failed(const Error& error);
  // Whether the rule leaves another attempt after the ones made.
  bool anotherAttempt() const;

  MapRecord& record() { return record_; }

 private:
  const SubnetQuestion& question_;
  Subnet subnet_;
  dns::Message query_;
  SteadyTime attemptStart_{};
  MapRecord record_;
};

// Asks for the domain's records as a client in `subnet` would, on a client kept open by the
// caller for its next lookups, blocking, under the question's retry rule.
MapRecord lookUpSubnet(ResolverClient& client, const SubnetQuestion& question,
                       const Subnet& subnet);

// Fills a record's reply fields: the client-subnet scope, the rcode's mnemonic, the sorted
// address texts of the asked type in the answer section and the smallest TTL among them.
void readReply(const dns::Message& reply, uint16_t type, MapRecord& record);

// The record of a subnet that was not asked because the reply of `cover` (whose record is
// given) holds for the whole network around both: the cover's reply fields, no attempt.
MapRecord inferredRecord(const Subnet& subnet, const MapRecord& cover);

}  // namespace tamsevo
