/*
 * Renders a DNS message as JSON text, streaming keys and values into one JsonWriter. renderJson
 * writes the header, the questions and the three record sections; writeRecord pairs the fields
 * with the specs of the record type, and writeValue picks the text form from the field kind.
 * Options and service parameters held raw are decoded into members that pass through writeValue
 * again. An error goes up through the callers and the half-written text is dropped. Key names
 * matter, since lookups read this text back.
 */
#include "tamsevo/query/message/dns_json.h"

#include <string>
#include <vector>

#include "tamsevo/base/encoding.h"
#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/message/json_writer.h"
#include "tamsevo/query/message/record_kinds.h"

namespace tamsevo {
namespace {

using dns::FieldKind;
using enum dns::FieldKind;

// Accepts no octets, which give "", besides 4 and 16. Other lengths are refused here because
// addressText would turn them into "" as well and hide the bad value.
Status writeAddress(JsonWriter& out, std::span<const uint8_t> octets) {
  if (octets.size() != 0 && octets.size() != 4 && octets.size() != 16) {
    return Error("json: invalid IP address " + hexText(octets));
  }
  out.string(addressText(octets));
  return {};
}

// Takes addresses packed end to end, `size` octets each: 8 octets with size 4 give two strings, 6
// octets fail. The remainder check also keeps subspan within the octets.
Status writeAddressList(JsonWriter& out, std::span<const uint8_t> octets, size_t size) {
  if (octets.empty()) {
    out.null();
    return {};
  }
  if (octets.size() % size != 0) return Error("json: invalid IP address " + hexText(octets));
  out.open('[');
  for (size_t i = 0; i < octets.size(); i += size) {
    out.element();
    out.string(addressText(octets.subspan(i, size)));
  }
  out.close(']');
  return {};
}

// Differs from the base64 kinds in writeValue, which write empty octets as "" where this writes
// null.
void writeOctets(JsonWriter& out, std::span<const uint8_t> octets) {
  if (octets.empty()) {
    out.null();
    return;
  }
  out.string(base64Text(octets));
}

// An empty list is null unless emptyAsArray asks for []; writeValue sets it only for kAlpnList.
void writeStrings(JsonWriter& out, const std::vector<std::string>& items, bool emptyAsArray) {
  if (items.empty() && !emptyAsArray) {
    out.null();
    return;
  }
  out.open('[');
  for (const std::string& item : items) {
    out.element();
    out.string(item);
  }
  out.close(']');
}

void writeNumbers(JsonWriter& out, const std::vector<uint16_t>& items, bool emptyAsArray) {
  if (items.empty() && !emptyAsArray) {
    out.null();
    return;
  }
  out.open('[');
  for (uint16_t item : items) {
    out.element();
    out.number(item);
  }
  out.close(']');
}

// Declared early because the calls form a cycle: writeValue reaches writeMembers through
// writeOptions and writeSvcParams, and writeMembers calls writeValue for each member.
Status writeValue(JsonWriter& out, FieldKind kind, const dns::RdataValue& value);

Status writeMembers(JsonWriter& out, const std::vector<dns::Member>& members) {
  out.open('{');
  for (const dns::Member& member : members) {
    out.key(member.key);
    if (Status s = writeValue(out, member.kind, member.value); !s.ok()) return s;
  }
  out.close('}');
  return {};
}

// Visitor for one EDNS option, with one overload per form. A client subnet is written from its own
// fields; a raw option is first decoded into keyed members.
struct OptionObject {
  JsonWriter& out;
  Status operator()(const dns::ClientSubnetOption& subnet) const {
    out.open('{');
    out.key("Code");
    out.number(subnet.Code);
    out.key("Family");
    out.number(subnet.Family);
    out.key("SourceNetmask");
    out.number(subnet.SourceNetmask);
    out.key("SourceScope");
    out.number(subnet.SourceScope);
    out.key("Address");
    if (Status s = writeAddress(out, subnet.Address); !s.ok()) return s;
    out.close('}');
    return {};
  }
  Status operator()(const dns::RawOption& option) const {
    auto members = dns::decodeOption(option);
    if (!members.ok()) return wrap("json", members.error());
    return writeMembers(out, *members);
  }
};

// Writes a list as a JSON array, each element by `writeOne`, or null when the list is empty.
template <typename T, typename WriteOne>
Status writeList(JsonWriter& out, const std::vector<T>& items, WriteOne writeOne) {
  if (items.empty()) {
    out.null();
    return {};
  }
  out.open('[');
  for (const T& item : items) {
    out.element();
    if (Status s = writeOne(item); !s.ok()) return s;
  }
  out.close(']');
  return {};
}

Status writeOptions(JsonWriter& out, const std::vector<dns::EdnsOption>& options) {
  return writeList(out, options, [&out](const dns::EdnsOption& option) {
    return std::visit(OptionObject{out}, option);
  });
}

Status writeSvcParams(JsonWriter& out, const std::vector<dns::SvcParam>& params) {
  return writeList(out, params, [&out](const dns::SvcParam& param) -> Status {
    // The member keys come from the decoder. dnsLookupECH searches the finished text for a quoted
    // "ECH", so a changed key spelling can change its answer.
    auto members = dns::decodeSvcParam(param);
    if (!members.ok()) return wrap("json", members.error());
    return writeMembers(out, *members);
  });
}

Status writeAplPrefixes(JsonWriter& out, const std::vector<dns::AplPrefix>& prefixes) {
  return writeList(out, prefixes, [&out](const dns::AplPrefix& prefix) -> Status {
    out.open('{');
    out.key("Negation");
    out.boolean(prefix.Negation);
    out.key("Network");
    // IP and Mask form a nested object, so two closes follow: one for Network, one for the prefix.
    // IP is written as address text and Mask as base64.
    out.open('{');
    out.key("IP");
    if (Status s = writeAddress(out, prefix.Ip); !s.ok()) return s;
    out.key("Mask");
    writeOctets(out, prefix.Mask);
    out.close('}');
    out.close('}');
    return {};
  });
}

// Gives the alternative of type T, pointing into value, or null with status set to an error. On a
// match status is left alone, so the caller's default Status stands for success.
template <typename T>
const T* holding(const dns::RdataValue& value, Status& status) {
  const T* held = std::get_if<T>(&value);
  if (held == nullptr) status = Error("json: record field holds a value of the wrong form");
  return held;
}

// The kind decides the text, and the variant alternative has to agree with it. The same octet
// vector may become an address, hex, base64 or base32hex, so the value alone is not enough. A
// mismatch writes no value and returns the error set by holding.
Status writeValue(JsonWriter& out, FieldKind kind, const dns::RdataValue& value) {
  Status status;
  switch (kind) {
    case kU8:
    case kU16:
    case kU32:
    case kU48:
    case kU64:
    case kZero:
      if (const auto* number = holding<uint64_t>(value, status)) out.number(*number);
      return status;
    case kEmptyFlag:
      if (const auto* flag = holding<uint64_t>(value, status)) out.boolean(*flag != 0);
      return status;
    case kName:
    case kCharString:
    case kRawRest:
    case kGatewayHost:
      if (const auto* text = holding<std::string>(value, status)) out.string(*text);
      return status;
    case kIPv4:
    case kIPv6:
    case kGatewayAddr:
      if (const auto* octets = holding<std::vector<uint8_t>>(value, status)) {
        return writeAddress(out, *octets);
      }
      return status;
    case kHexRest:
    case kHexSized:
      if (const auto* octets = holding<std::vector<uint8_t>>(value, status)) {
        out.string(hexText(*octets));
      }
      return status;
    case kBase64Rest:
    case kBase64Sized:
      if (const auto* octets = holding<std::vector<uint8_t>>(value, status)) {
        out.string(base64Text(*octets));
      }
      return status;
    case kBase32HexSized:
      if (const auto* octets = holding<std::vector<uint8_t>>(value, status)) {
        out.string(base32HexText(*octets));
      }
      return status;
    case kOctetsRest:
      if (const auto* octets = holding<std::vector<uint8_t>>(value, status)) {
        writeOctets(out, *octets);
      }
      return status;
    case kIPv4List:
    case kIPv6List:
      if (const auto* octets = holding<std::vector<uint8_t>>(value, status)) {
        // The kind sets the stride: 4 octets per IPv4 address, 16 per IPv6 address. An IPv4-mapped
        // entry of a kIPv6List still comes out dotted, as addressText does not know the kind.
        return writeAddressList(out, *octets, kind == kIPv4List ? 4 : 16);
      }
      return status;
    case kStringList:
    case kNameList:
    case kAlpnList:
      if (const auto* texts = holding<std::vector<std::string>>(value, status)) {
        writeStrings(out, *texts, kind == kAlpnList);
      }
      return status;
    case kTypeBitmap:
    case kU16List:
      if (const auto* numbers = holding<std::vector<uint16_t>>(value, status)) {
        writeNumbers(out, *numbers, kind == kU16List);
      }
      return status;
    case kAplList:
      if (const auto* prefixes = holding<std::vector<dns::AplPrefix>>(value, status)) {
        return writeAplPrefixes(out, *prefixes);
      }
      return status;
    case kSvcParams:
      if (const auto* params = holding<std::vector<dns::SvcParam>>(value, status)) {
        return writeSvcParams(out, *params);
      }
      return status;
    case kOptions:
      if (const auto* options = holding<std::vector<dns::EdnsOption>>(value, status)) {
        return writeOptions(out, *options);
      }
      return status;
  }
  // Reached only by a kind with no case above, such as one newly added to FieldKind.
  return Error("json: unknown field kind");
}

Status writeRecord(JsonWriter& out, const dns::Record& record) {
  const dns::RecordHeader& hdr = record.Hdr;
  std::span<const dns::FieldSpec> fieldSpecs = dns::recordKind(hdr.Rrtype).fields();
  // The loop below runs over the specs, so surplus fields would be left out silently without this
  // check. Fewer fields than specs are allowed.
  if (record.Fields.size() > fieldSpecs.size()) {
    return Error("json: " + dns::typeText(hdr.Rrtype) + " record holds too many fields");
  }
  out.open('{');
  out.key("Hdr");
  out.open('{');
  out.key("Name");
  out.string(hdr.Name);
  out.key("Rrtype");
  out.number(hdr.Rrtype);
  out.key("Class");
  out.number(hdr.Class);
  out.key("Ttl");
  out.number(hdr.Ttl);
  out.key("Rdlength");
  out.number(hdr.Rdlength);
  out.close('}');
  for (size_t i = 0; i < fieldSpecs.size(); ++i) {
    out.key(fieldSpecs[i].key);
    // Missing trailing fields still get their keys: with 4 specs and 2 fields, the last two take
    // emptyValue. Its second argument tells whether the record has no fields at all or just too
    // few.
    dns::RdataValue value = i < record.Fields.size()
                                ? record.Fields[i]
                                : dns::emptyValue(fieldSpecs[i].kind, record.Fields.empty());
    if (Status s = writeValue(out, fieldSpecs[i].kind, value); !s.ok()) return s;
  }
  out.close('}');
  return {};
}

Status writeSection(JsonWriter& out, const std::vector<dns::Record>& records) {
  if (records.empty()) {
    out.null();
    return {};
  }
  out.open('[');
  for (const dns::Record& record : records) {
    out.element();
    if (Status s = writeRecord(out, record); !s.ok()) return s;
  }
  out.close(']');
  return {};
}

// Adds its keys to the object renderJson has already opened, and neither opens nor closes one
// itself.
void writeHeader(JsonWriter& out, const dns::Message& m) {
  out.key("Id");
  out.number(m.Id);
  out.key("Response");
  out.boolean(m.Response);
  out.key("Opcode");
  out.number(m.Opcode);
  const std::pair<const char*, bool> flags[] = {{"Authoritative", m.Authoritative},
                                                {"Truncated", m.Truncated},
                                                {"RecursionDesired", m.RecursionDesired},
                                                {"RecursionAvailable", m.RecursionAvailable},
                                                {"Zero", m.Zero},
                                                {"AuthenticatedData", m.AuthenticatedData},
                                                {"CheckingDisabled", m.CheckingDisabled}};
  for (const auto& [key, flag] : flags) {
    out.key(key);
    out.boolean(flag);
  }
  out.key("Rcode");
  out.number(m.Rcode);
}

}  // namespace

Result<std::string> renderJson(const dns::Message* reply) {
  // No reply gives the JSON text null and not an error; a lookup that made no attempt gets here
  // this way.
  if (reply == nullptr) return std::string("null");
  JsonWriter out;
  out.open('{');
  writeHeader(out, *reply);
  out.key("Question");
  if (reply->Question.empty()) {
    out.null();
  } else {
    out.open('[');
    for (const dns::Question& question : reply->Question) {
      out.element();
      out.open('{');
      out.key("Name");
      out.string(question.Name);
      out.key("Qtype");
      out.number(question.Qtype);
      out.key("Qclass");
      out.number(question.Qclass);
      out.close('}');
    }
    out.close(']');
  }
  // Pointers avoid copying the record vectors; the array order is the key order in the text.
  const std::pair<const char*, const std::vector<dns::Record>*> sections[] = {
      {"Answer", &reply->Answer}, {"Ns", &reply->Ns}, {"Extra", &reply->Extra}};
  for (const auto& [key, records] : sections) {
    out.key(key);
    if (Status s = writeSection(out, *records); !s.ok()) return s.error();
  }
  out.close('}');
  return out.take();
}

}  // namespace tamsevo
