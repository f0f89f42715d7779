// The two queries the program sends: the address query with a client-subnet option and the
// HTTPS-record query.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tamsevo/base/result.h"
#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {

// The domain as a question name: unchanged when fully qualified, else with one "." appended
// ("" becomes the root ".").
std::string fullyQualified(std::string_view domain);

// A fresh message ID from the system's cryptographic random source; a failing source ends the
// process with status 2 after writing "dns: reading random id failed: <reason>" to stderr.
uint16_t randomId();

// A recursive query for the domain's A records (AAAA when ipVersion is 6) carrying an OPT record
// (payload size 4096) with one client-subnet option for subnet; fails with the subnet parser's
// error.
Result<dns::Message> buildAddressQuery(std::string_view domain, int64_t ipVersion,
                                       std::string_view subnet);

// A recursive query for the domain's records of `type` carrying an OPT record (its UDP payload
// size, 4096 unless given) with one client-subnet option: the network's 4 (IPv4) or 16 (IPv6)
// octets and its prefix length, which may be anything from 0 to the address's bits.
dns::Message buildClientSubnetQuery(std::string_view domain, uint16_t type,
                                    std::span<const uint8_t> network, int prefixLength,
                                    uint16_t udpPayloadSize = 4096);

// Makes a query that buildClientSubnetQuery built ask for another network of the same family,
// with a fresh message ID, reusing what it holds; false (the query unchanged) when it carries no
// client-subnet option of that family.
bool reaskClientSubnetQuery(dns::Message& query, std::span<const uint8_t> network,
                            int prefixLength);

// A recursive query for the domain's HTTPS record (type 65), without OPT record.
dns::Message buildHttpsQuery(std::string_view domain);

}  // namespace tamsevo
