// One subnet's lookup on a kept client, and the record made from its reply.
#pragma once

#include <cstdint>
#include <string>

#include "tamsevo/map/grid.h"
#include "tamsevo/map/map_record.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/transport/client.h"

namespace tamsevo {

// What every lookup of a map asks.
struct SubnetQuestion {
  std::string domain;
  uint16_t type = 1;    // A (1) or AAAA (28)
  int64_t retries = 2;  // further attempts after a failed exchange
};

// Asks for the domain's records as a client in `subnet` would, with up to retries + 1
// exchanges on the client (kept open by the caller for its next lookups); the record says what
// the exchange that answered brought, or the last failure.
MapRecord lookUpSubnet(ResolverClient& client, const SubnetQuestion& question,
                       const Subnet& subnet);

// Fills a record's reply fields: the client-subnet scope, the rcode's mnemonic, the sorted
// address texts of the asked type in the answer section and the smallest TTL among them.
void readReply(const dns::Message& reply, uint16_t type, MapRecord& record);

// The record of a subnet that was not asked because the reply of `cover` (whose record is
// given) holds for the whole network around both: the cover's reply fields, no attempt.
MapRecord inferredRecord(const Subnet& subnet, const MapRecord& cover);

}  // namespace tamsevo
