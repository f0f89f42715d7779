// The table of record kinds: for each TYPE its mnemonic and the ordered fields of its data,
// walked by one generic reader (here) and one generic JSON writer (dns_json.cpp). The EDNS
// options of an OPT record and the parameters of an SVCB/HTTPS record use the same field
// kinds through small tables of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/message/wire.h"

namespace tamsevo::dns {

// How one field stands on the wire and in JSON text, and which RdataValue alternative holds it.
enum class FieldKind {
  kU8,              // 1 octet, a number (uint64_t)
  kU16,             // 2 octets, a number
  kU32,             // 4 octets, a number
  kU48,             // 6 octets, a number
  kU64,             // 8 octets, a number
  kZero,            // no octets; the number 0
  kEmptyFlag,       // no octets; a boolean (uint64_t 0 or 1): whether the whole data is empty
  kName,            // a domain name, pointers followed; name text (std::string)
  kIPv4,            // 4 octets; an address (std::vector<uint8_t>)
  kIPv6,            // 16 octets; an address
  kCharString,      // one length-prefixed character-string; string text (std::string)
  kStringList,      // character-strings to the end; list of string texts, null when none
  kNameList,        // names to the end; list of name texts, null when none
  kRawRest,         // octets to the end; raw text (std::string)
  kHexRest,         // octets to the end; hex text (std::vector<uint8_t>)
  kBase64Rest,      // octets to the end; base64 text
  kOctetsRest,      // octets to the end; base64 text, null when none
  kHexSized,        // as many octets as the number field `ref` says; hex text
  kBase64Sized,     // likewise; base64 text
  kBase32HexSized,  // likewise; base32hex text
  kTypeBitmap,      // windowed type bitmap (RFC 4034 4.1.2); TYPE numbers, null when none
  kGatewayAddr,     // 4 or 16 octets when the gateway type field `ref` is 1 or 2, else none;
                    // an address
  kGatewayHost,     // a name when that gateway type is 3, else none; name text
  kU16List,         // 16-bit numbers to the end; list of numbers, [] when none
  kAlpnList,        // length-prefixed protocol ids (empty ones too) to the end; list of raw
                    // texts, [] when none
  kIPv4List,        // one or more 4-octet addresses to the end; list of addresses
  kIPv6List,        // one or more 16-octet addresses to the end; list of addresses
  kAplList,         // APL prefixes to the end (std::vector<AplPrefix>), null when none
  kSvcParams,       // SVCB parameters to the end (std::vector<SvcParam>), null when none
  kOptions,         // EDNS options to the end (std::vector<EdnsOption>), null when none
};

// One field of a kind: its JSON key, its kind, and for sized and gateway kinds the index of the
// earlier field that gives the size or the gateway type, and which bits of it count.
struct FieldSpec {
  const char* key = nullptr;
  FieldKind kind = FieldKind::kU8;
  int ref = -1;
  uint64_t refMask = ~uint64_t{0};
};

// The longest field list of any kind (RRSIG, TKEY, TSIG).
inline constexpr size_t kMaxFields = 9;

// One record kind: TYPE, mnemonic and its fields, the list ending at the first unset key.
struct RecordKind {
  uint16_t type = 0;
  const char* mnemonic = nullptr;
  FieldSpec fieldList[kMaxFields] = {};

  // The fields in order, up to the first unset key.
  std::span<const FieldSpec> fields() const;
};

// The kind of a TYPE; for a TYPE without one, the generic kind (RFC 3597) with the single field
// "Rdata", hex of the whole data.
const RecordKind& recordKind(uint16_t type);

// The mnemonic of a TYPE, or nullptr when it has none.
const char* typeMnemonic(uint16_t type);

// The value a field holds when the data ends before it. dataEmpty tells whether the whole data
// was empty (the value of kEmptyFlag).
RdataValue emptyValue(FieldKind kind, bool dataEmpty);

// Reads the fields of fieldSpecs from the cursor up to its limit. When the data ends exactly before
// a field, that field and the later ones take their empty values; for a field of fixed size
// among the first `required` ones that is a fault. Faults are left in the cursor.
std::vector<RdataValue> readFields(WireReader& in, std::span<const FieldSpec> fieldSpecs,
                                   size_t required = 0);
// The same into `values`, whose elements are read over: a value that holds the alternative its
// field reads keeps its room.
void readFields(WireReader& in, std::span<const FieldSpec> fieldSpecs,
                std::vector<RdataValue>& values, size_t required = 0);

// One member of the JSON object of an option or an SVCB parameter.
struct Member {
  const char* key;
  FieldKind kind;
  RdataValue value;
};

// The JSON members of a raw EDNS option, in order ("Code" first where the object has it), or
// the reason its data is malformed.
Result<std::vector<Member>> decodeOption(const RawOption& option);

// The JSON members of an SVCB parameter, or the reason its value is malformed.
Result<std::vector<Member>> decodeSvcParam(const SvcParam& param);

}  // namespace tamsevo::dns
