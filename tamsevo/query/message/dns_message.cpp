/*
 * Turns a Message into DNS wire octets and back, and answers small questions about a parsed one.
 * Packing checks the response code, record types and section sizes first, then writes header,
 * questions and OPT records in the order of the header's counts. Unpacking walks the same order
 * with one reader whose fault state is tested after each group of reads, and reuses the strings
 * and vectors the message already holds. Both directions, and the lookups of payload size and
 * client subnet, take the last OPT record in Extra as the message's own, since it holds the upper
 * part of the response code.
 */
#include "tamsevo/query/message/dns_message.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "tamsevo/query/message/dns_names.h"
#include "tamsevo/query/message/record_kinds.h"
#include "tamsevo/query/message/wire.h"

namespace tamsevo::dns {
namespace {

constexpr size_t kMaxMessageOctets = 65535;
// Twelve bits: 4 in the header's flags word and 8 in the top octet of the OPT record's TTL.
constexpr uint16_t kMaxRcode = 0xFFF;

// Searches from the back, so with several OPT records the last one wins. The pointer leads into
// the vector itself, which lets pack recognise this record by its address; it dangles once the
// vector is resized.
const Record* lastOpt(const std::vector<Record>& extra) {
  auto found = std::find_if(extra.rbegin(), extra.rend(),
                            [](const Record& r) { return r.Hdr.Rrtype == kTypeOpt; });
  return found == extra.rend() ? nullptr : &*found;
}

uint16_t flagsWord(const Message& m) {
  // Both values are masked so that an oversized one cannot spill into the flag bits: Opcode 5 with
  // Rcode 3 gives 0x2803. An Rcode of 16 leaves 0 here, its upper bits going into the OPT record.
  uint16_t flags = static_cast<uint16_t>((m.Opcode & 0xF) << 11 | (m.Rcode & 0xF));
  if (m.Response) flags |= 0x8000;
  if (m.Authoritative) flags |= 0x0400;
  if (m.Truncated) flags |= 0x0200;
  if (m.RecursionDesired) flags |= 0x0100;
  if (m.RecursionAvailable) flags |= 0x0080;
  if (m.Zero) flags |= 0x0040;
  if (m.AuthenticatedData) flags |= 0x0020;
  if (m.CheckingDisabled) flags |= 0x0010;
  return flags;
}

// RFC 7871 section 6: family, prefix lengths, then only the address octets the source prefix
// covers, with the bits beyond it cleared. IPv4 travels as family 1 also when held in the
// IPv4-mapped IPv6 form.
bool writeClientSubnet(WireWriter& out, const ClientSubnetOption& subnet) {
  std::span<const uint8_t> address;
  switch (subnet.Family) {
    // Family 0 means no address, so a prefix length has nothing to cover; octets held in Address
    // are not looked at.
    case 0:
      if (subnet.SourceNetmask != 0) return false;
      break;
    case 1: {
      static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      if (subnet.SourceNetmask > 32) return false;
      if (subnet.Address.size() == 4) {
        address = subnet.Address;
      } else if (subnet.Address.size() == 16 &&
                 std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix),
                            subnet.Address.begin())) {
        // Drops the 12 octets of the mapped prefix, leaving the 4 IPv4 octets that a prefix of at
        // most 32 refers to.
        address = std::span(subnet.Address).subspan(12);
      } else {
        return false;
      }
      break;
    }
    case 2:
      if (subnet.SourceNetmask > 128 || subnet.Address.size() != 16) return false;
      address = subnet.Address;
      break;
    default:
      return false;
  }
  // Rounds the prefix up to whole octets: /20 gives 27 / 8 = 3, /24 gives 3 and /0 gives 0.
  size_t keep = (subnet.SourceNetmask + 7) / 8;
  address = address.first(std::min(keep, address.size()));
  out.u16(8);
  // The 4 counts the family (2 octets) and the two prefix lengths (1 each) that precede the
  // address.
  out.u16(static_cast<uint16_t>(4 + address.size()));
  out.u16(subnet.Family);
  out.u8(subnet.SourceNetmask);
  out.u8(subnet.SourceScope);
  // A /0 prefix or family 0 ends here with an option length of 4; the lines below need at least
  // one octet, as size() - 1 would wrap and back() would have nothing to read.
  if (address.empty()) return true;
  out.bytes(address.first(address.size() - 1));
  // The bits beyond the source prefix are cleared in the last octet sent.
  uint8_t last = address.back();
  // For /20 the remainder is 4: 0xFF00 >> 4 is 0x0FF0, cut to the mask 0xF0, which keeps the upper
  // four bits. A multiple of 8 uses its last octet whole and needs no mask.
  if (subnet.SourceNetmask % 8 != 0)
    last &= static_cast<uint8_t>(0xFF00 >> (subnet.SourceNetmask % 8));
  out.u8(last);
  return true;
}

// Visitor for writeOpt with one overload per alternative of EdnsOption. False means the option
// cannot be put on the wire, and writeOpt then fails the record.
struct OptionWriter {
  WireWriter& out;
  bool operator()(const ClientSubnetOption& subnet) const { return writeClientSubnet(out, subnet); }
  bool operator()(const RawOption& option) const {
    if (option.Data.size() > 0xFFFF) return false;
    out.u16(option.Code);
    out.u16(static_cast<uint16_t>(option.Data.size()));
    out.bytes(option.Data);
    return true;
  }
};

Status writeOpt(WireWriter& out, const Record& opt, uint32_t ttl) {
  if (Status name = writeName(out, opt.Hdr.Name); !name.ok()) return name;
  out.u16(kTypeOpt);
  out.u16(opt.Hdr.Class);
  out.u32(ttl);
  // RDLENGTH is known only once the options are written, so a zero holds its place and is patched
  // below.
  size_t lengthAt = out.size();
  out.u16(0);
  // An OPT record without fields is valid and goes out with RDLENGTH 0.
  if (!opt.Fields.empty()) {
    const auto* options = std::get_if<std::vector<EdnsOption>>(&opt.Fields.front());
    if (options == nullptr) return Error("dns: overflow packing opt");
    for (const EdnsOption& option : *options) {
      if (!std::visit(OptionWriter{out}, option)) return Error("dns: overflow packing opt");
    }
  }
  // The 2 takes off the length field itself. A single /24 IPv4 subnet option adds 4 + 4 + 3
  // octets, so the difference is 13 and the length 11.
  size_t length = out.size() - lengthAt - 2;
  if (length > 0xFFFF) return Error("dns: overflow packing opt");
  out.patchU16(lengthAt, static_cast<uint16_t>(length));
  return {};
}

// Reads a record into `record`, whose name and fields keep their room.
Status readRecord(WireReader& in, Record& record) {
  readName(in, record.Hdr.Name);
  record.Hdr.Rrtype = in.u16();
  record.Hdr.Class = in.u16();
  record.Hdr.Ttl = in.u32();
  record.Hdr.Rdlength = in.u16();
  if (!in.ok()) return Error("dns: " + in.reason());
  // Checked against the limit before the limit is narrowed, so a record can never widen what the
  // reader may read.
  size_t end = in.position() + record.Hdr.Rdlength;
  if (end > in.limit()) return Error("dns: bad rdlength: record data runs past the message");
  // While the fields are read, the limit is the end of this record's data, so a field cannot run
  // into the next record. The old limit is put back before the next record is read.
  size_t outer = in.setLimit(end);
  readFields(in, recordKind(record.Hdr.Rrtype).fields(), record.Fields);
  // The fields must use up RDLENGTH exactly; octets left over are a fault too, not skipped. A
  // fault already found keeps its own reason.
  if (in.ok() && in.position() != end) in.fail("bad rdlength");
  in.setLimit(outer);
  if (!in.ok()) {
    return Error("dns: " + in.reason() + " in " + typeText(record.Hdr.Rrtype) + " record");
  }
  return {};
}

// Whether the message has ended before the entries its header counts. A truncated reply (TC set)
// may end between two entries, as servers cut it there; any other message must hold every entry
// it counts. An entry cut in the middle is a fault of the entry's own reader either way.
Result<bool> endedEarly(const WireReader& in, bool truncated, const char* section) {
  // Only a message with no octets left counts as ended; even one remaining octet sends the caller
  // on to read an entry.
  if (in.remaining() > 0) return false;
  if (truncated) return true;
  return Error(std::string("dns: message ends before the ") + section + " section it counts");
}

// Reads count records, one at a time (nothing is reserved by the count), over the records the
// section holds; it is cut to the records read.
Status readSection(WireReader& in, uint16_t count, bool truncated, const char* name,
                   std::vector<Record>& section) {
  size_t read = 0;
  for (uint16_t i = 0; i < count; ++i) {
    auto ended = endedEarly(in, truncated, name);
    if (!ended.ok()) return ended.error();
    if (*ended) break;
    // Grows the section only when the records from an earlier parse are used up, so a forged count
    // of 65535 costs no memory beyond the entries really present.
    if (read == section.size()) section.emplace_back();
    if (Status record = readRecord(in, section[read]); !record.ok()) return record;
    ++read;
  }
  // Drops records left from an earlier, longer message.
  section.resize(read);
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> pack(const Message& message) {
  std::vector<uint8_t> out;
  if (Status packed = pack(message, out); !packed.ok()) return packed.error();
  return out;
}

Status pack(const Message& message, std::vector<uint8_t>& buffer) {
  if (message.Rcode > kMaxRcode) return Error("dns: bad rcode");
  const Record* opt = lastOpt(message.Extra);
  // Without an OPT record there is no place for the upper 8 bits, so only codes 0 to 15 can be
  // sent.
  if (opt == nullptr && message.Rcode > 0xF) return Error("dns: bad extended rcode");
  // OPT is the only type packed, in whichever section it stands. This and the count check run
  // before the buffer is moved, so their errors leave it untouched.
  for (const auto* section : {&message.Answer, &message.Ns, &message.Extra}) {
    for (const Record& record : *section) {
      if (record.Hdr.Rrtype != kTypeOpt) {
        return Error("dns: packing " + typeText(record.Hdr.Rrtype) + " records is not supported");
      }
    }
  }
  const size_t counts[] = {message.Question.size(), message.Answer.size(), message.Ns.size(),
                           message.Extra.size()};
  // Each count travels in 16 bits; a larger one would be cut silently by the cast below.
  if (std::any_of(std::begin(counts), std::end(counts), [](size_t n) { return n > 0xFFFF; })) {
    return Error("dns: too many records");
  }

  WireWriter out(std::move(buffer));
  out.u16(message.Id);
  out.u16(flagsWord(message));
  for (size_t count : counts) out.u16(static_cast<uint16_t>(count));
  for (const dns::Question& question : message.Question) {
    if (Status name = writeName(out, question.Name); !name.ok()) return name.error();
    out.u16(question.Qtype);
    out.u16(question.Qclass);
  }
  for (const auto* section : {&message.Answer, &message.Ns, &message.Extra}) {
    for (const Record& record : *section) {
      // Only the record at opt's address gets the code: for Rcode 16, 16 >> 4 = 1 becomes the
      // TTL's top octet, replacing what stood there. The lower 24 bits, and other OPT records,
      // keep their TTL.
      uint32_t ttl = record.Hdr.Ttl;
      // The message's OPT record carries the upper 8 bits of the response code.
      if (&record == opt)
        ttl = (ttl & 0x00FFFFFF) | static_cast<uint32_t>(message.Rcode >> 4) << 24;
      if (Status written = writeOpt(out, record, ttl); !written.ok()) return written.error();
    }
  }
  buffer = out.take();
  return {};
}

Result<Message> unpack(std::span<const uint8_t> wire, const UnpackRules& rules) {
  Message message;
  if (Status unpacked = unpack(wire, message, rules); !unpacked.ok()) return unpacked.error();
  return message;
}

Status unpack(std::span<const uint8_t> wire, Message& message, const UnpackRules& rules) {
  if (wire.size() > kMaxMessageOctets) return Error("dns: message longer than 65535 octets");
  WireReader in(wire);
  in.keepScopeBeyondFamily = rules.keepScopeBeyondFamily;
  message.Id = in.u16();
  uint16_t flags = in.u16();
  uint16_t questions = in.u16();
  uint16_t answers = in.u16();
  uint16_t authorities = in.u16();
  uint16_t additionals = in.u16();
  // One check covers the six reads above; no field past the header is filled from a short message.
  if (!in.ok()) return Error("dns: message shorter than its header");
  message.Response = flags & 0x8000;
  message.Opcode = static_cast<uint8_t>(flags >> 11 & 0xF);
  message.Authoritative = flags & 0x0400;
  message.Truncated = flags & 0x0200;
  message.RecursionDesired = flags & 0x0100;
  message.RecursionAvailable = flags & 0x0080;
  message.Zero = flags & 0x0040;
  message.AuthenticatedData = flags & 0x0020;
  message.CheckingDisabled = flags & 0x0010;
  message.Rcode = flags & 0xF;
  // Nothing on the wire sets this, so it is reset in case the message is being reused.
  message.Compress = false;

  size_t read = 0;
  for (uint16_t i = 0; i < questions; ++i) {
    auto ended = endedEarly(in, message.Truncated, "question");
    if (!ended.ok()) return ended.error();
    if (*ended) break;
    if (read == message.Question.size()) message.Question.emplace_back();
    // Taken after emplace_back, which may move the elements and would leave an earlier reference
    // dangling.
    dns::Question& question = message.Question[read];
    readName(in, question.Name);
    question.Qtype = in.u16();
    question.Qclass = in.u16();
    if (!in.ok()) return Error("dns: " + in.reason() + " in question");
    ++read;
  }
  message.Question.resize(read);
  const bool truncated = message.Truncated;
  if (Status s = readSection(in, answers, truncated, "answer", message.Answer); !s.ok()) {
    return s.error();
  }
  if (Status s = readSection(in, authorities, truncated, "authority", message.Ns); !s.ok()) {
    return s.error();
  }
  if (Status s = readSection(in, additionals, truncated, "additional", message.Extra); !s.ok()) {
    return s.error();
  }
  // Octets after the last counted record are ignored, as common resolvers and libraries do.
  if (const Record* opt = lastOpt(message.Extra)) {
    // Adds the upper bits to the header's four: a TTL top octet of 1 with header code 0 gives 16,
    // BADVERS.
    message.Rcode = static_cast<uint16_t>(message.Rcode | (opt->Hdr.Ttl >> 24) << 4);
  }
  return {};
}

uint16_t udpPayloadSize(const Message& message) {
  const Record* opt = lastOpt(message.Extra);
  // In an OPT record the class field carries the UDP payload size instead of a class.
  return opt == nullptr ? 0 : opt->Hdr.Class;
}

// Gives the first subnet option when there are several. The pointer leads into the message and is
// valid only until its records are changed or read over.
const ClientSubnetOption* clientSubnetOption(const Message& message) {
  const Record* opt = lastOpt(message.Extra);
  if (opt == nullptr || opt->Fields.empty()) return nullptr;
  const auto* options = std::get_if<std::vector<EdnsOption>>(&opt->Fields.front());
  if (options == nullptr) return nullptr;
  for (const EdnsOption& option : *options) {
    if (const auto* subnet = std::get_if<ClientSubnetOption>(&option)) return subnet;
  }
  return nullptr;
}

std::string rcodeText(uint16_t rcode) {
  // The IANA registry of RCODEs; 16 is BADVERS, the extended code an OPT record carries.
  static constexpr const char* kNames[] = {
      "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",  "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
      "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI", nullptr,   nullptr,   nullptr,    nullptr,
      "BADVERS", "BADKEY",  "BADTIME",  "BADMODE",   "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE"};
  // Codes 12 to 15 are gaps in the table and take the numeric form, as do codes from 24 up: 12
  // gives "RCODE12".
  if (rcode < std::size(kNames) && kNames[rcode] != nullptr) return kNames[rcode];
  return "RCODE" + std::to_string(rcode);
}

std::string typeText(uint16_t type) {
  if (const char* mnemonic = typeMnemonic(type)) return mnemonic;
  return "TYPE" + std::to_string(type);
}

}  // namespace tamsevo::dns
