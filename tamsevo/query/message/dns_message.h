// The DNS message record (a query or a parsed reply) and its wire form (RFC 1035, RFC 6891).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo::dns {

// One entry of the question section.
struct Question {
  std::string Name;  // domain name in presentation text
  uint16_t Qtype = 0;
  uint16_t Qclass = 0;

  bool operator==(const Question&) const = default;
};

// The header every resource record starts with.
struct RecordHeader {
  std::string Name;  // domain name in presentation text
  uint16_t Rrtype = 0;
  uint16_t Class = 0;
  uint32_t Ttl = 0;
  uint16_t Rdlength = 0;  // RDLENGTH as received; not updated when packing

  bool operator==(const RecordHeader&) const = default;
};

// The EDNS client-subnet option (RFC 7871). Code is 8 in a built query and left 0 by the parser.
struct ClientSubnetOption {
  uint16_t Code = 0;
  uint16_t Family = 0;  // 0, 1 (IPv4) or 2 (IPv6)
  uint8_t SourceNetmask = 0;
  uint8_t SourceScope = 0;
  std::vector<uint8_t> Address;  // 4 or 16 octets

  bool operator==(const ClientSubnetOption&) const = default;
};

// Any other EDNS option, as its code and data stand on the wire (checked when unpacked).
struct RawOption {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;

  bool operator==(const RawOption&) const = default;
};

// One option of an OPT record.
using EdnsOption = std::variant<ClientSubnetOption, RawOption>;

// One SvcParam of an SVCB or HTTPS record (RFC 9460): its key and wire value (checked when
// unpacked).
struct SvcParam {
  uint16_t Key = 0;
  std::vector<uint8_t> Value;

  bool operator==(const SvcParam&) const = default;
};

// One address prefix of an APL record (RFC 3123).
struct AplPrefix {
  bool Negation = false;
  std::vector<uint8_t> Ip;    // 4 or 16 octets, zero-filled past the wire's AFDPART
  std::vector<uint8_t> Mask;  // 4 or 16 octets of prefix mask

  bool operator==(const AplPrefix&) const = default;
};

// The value of one record field. Which alternative a field holds is fixed by its kind in the
// record-kind table (record_kinds.h): numbers, texts already in their presentation form, octet
// strings (addresses, hex, base64 data), lists of texts, TYPE lists, and the irregular lists.
using RdataValue =
    std::variant<uint64_t, std::string, std::vector<uint8_t>, std::vector<std::string>,
                 std::vector<uint16_t>, std::vector<EdnsOption>, std::vector<SvcParam>,
                 std::vector<AplPrefix>>;

// One resource record: its header and the fields of its kind, in the kind's order. Missing
// trailing fields count as empty.
struct Record {
  RecordHeader Hdr;
  std::vector<RdataValue> Fields;

  bool operator==(const Record&) const = default;
};

// A whole DNS message.
struct Message {
  uint16_t Id = 0;
  bool Response = false;
  uint8_t Opcode = 0;
  bool Authoritative = false, Truncated = false, RecursionDesired = false,
       RecursionAvailable = false, Zero = false, AuthenticatedData = false,
       CheckingDisabled = false;
  uint16_t Rcode = 0;  // up to 12 bits: low 4 in the header, high 8 in the OPT record's TTL
  bool Compress = false;
  std::vector<dns::Question> Question;
  std::vector<Record> Answer, Ns, Extra;

  // Field by field, as the tests compare messages.
  bool operator==(const Message&) const = default;
};

// The TYPE of the OPT pseudo-record.
inline constexpr uint16_t kTypeOpt = 41;

// The wire form of a query: header, questions and OPT records, names never compressed.
Result<std::vector<uint8_t>> pack(const Message& message);
// The same, into `out`, whose room is reused; on failure `out` holds nothing of use.
Status pack(const Message& message, std::vector<uint8_t>& out);

// How lenient a parse is where callers differ.
struct UnpackRules {
  // A client-subnet scope longer than the family's address is kept, not refused.
  bool keepScopeBeyondFamily = false;
};

// Parses a whole reply of at most 65,535 octets, every section included. Every entry the header
// counts must be there, except that a truncated reply (TC set) may end between two entries;
// octets after the last counted entry are ignored. Errors begin with "dns: ".
Result<Message> unpack(std::span<const uint8_t> wire, const UnpackRules& rules = {});
// The same into `message`, read over what it holds: its sections, names and fields keep their
// room, so a caller that reads reply after reply into one message allocates only when a reply
// outgrows the ones before. On failure `message` holds nothing of use.
Status unpack(std::span<const uint8_t> wire, Message& message, const UnpackRules& rules = {});

// Class of the last OPT record in Extra (the UDP payload size), 0 when there is none.
uint16_t udpPayloadSize(const Message& message);

// The client-subnet option of the message's OPT record (the last one in Extra); nothing when
// there is none.
const ClientSubnetOption* clientSubnetOption(const Message& message);

// The mnemonic of an RCODE ("NOERROR", "NXDOMAIN", "BADVERS", ...) or "RCODE<n>" for one
// without.
std::string rcodeText(uint16_t rcode);

// The mnemonic of a TYPE ("A", "AAAA", "HTTPS", ...) or "TYPE<n>" for one without.
std::string typeText(uint16_t type);

}  // namespace tamsevo::dns
