/*
 * Decodes DNS record data, EDNS options and SVCB parameters from tables that list the fields of
 * each kind in wire order. A caller looks up a RecordKind by TYPE and hands its fields to
 * readFields, which has readField turn each one into an RdataValue. The WireReader carries the
 * position and the first fault through these steps, so the loops stop once it is no longer ok.
 * Options and SVCB parameters are stored raw, but are also run through decodeOption or
 * decodeSvcParam so that bad ones fail the record. Those two call readFields again with tables
 * that hold no nested options or parameters, so the recursion ends there.
 */
#include "tamsevo/query/message/record_kinds.h"

#include <algorithm>
#include <string>
#include <utility>

#include "tamsevo/query/message/dns_names.h"

namespace tamsevo::dns {
namespace {

using enum FieldKind;

// Kinds whose fields other kinds share: HTTPS those of SVCB, CDNSKEY KEY and RKEY those of
// DNSKEY, CDS DLV and TA those of DS, SIG those of RRSIG, SMIMEA those of TLSA.
constexpr RecordKind kRrsig = {46,
                               "RRSIG",
                               {{"TypeCovered", kU16},
                                {"Algorithm", kU8},
                                {"Labels", kU8},
                                {"OrigTtl", kU32},
                                {"Expiration", kU32},
                                {"Inception", kU32},
                                {"KeyTag", kU16},
                                {"SignerName", kName},
                                {"Signature", kBase64Rest}}};
constexpr RecordKind kDnskey = {
    48,
    "DNSKEY",
    {{"Flags", kU16}, {"Protocol", kU8}, {"Algorithm", kU8}, {"PublicKey", kBase64Rest}}};
constexpr RecordKind kDs = {
    43, "DS", {{"KeyTag", kU16}, {"Algorithm", kU8}, {"DigestType", kU8}, {"Digest", kHexRest}}};
constexpr RecordKind kSvcb = {
    64, "SVCB", {{"Priority", kU16}, {"Target", kName}, {"Value", kSvcParams}}};
constexpr RecordKind kTlsa = {
    52,
    "TLSA",
    {{"Usage", kU8}, {"Selector", kU8}, {"MatchingType", kU8}, {"Certificate", kHexRest}}};

// A kind of its own TYPE and mnemonic with the fields of another.
constexpr RecordKind sameFields(uint16_t type, const char* mnemonic, const RecordKind& model) {
  // The field list is copied from the model and only the TYPE and mnemonic change. References
  // between fields are positions in the list, so they stay right in the copy.
  RecordKind kind = model;
  kind.type = type;
  kind.mnemonic = mnemonic;
  return kind;
}

// Every record kind, sorted by TYPE.
constexpr RecordKind kRecordKinds[] = {
    {1, "A", {{"A", kIPv4}}},
    {2, "NS", {{"Ns", kName}}},
    {3, "MD", {{"Md", kName}}},
    {4, "MF", {{"Mf", kName}}},
    {5, "CNAME", {{"Target", kName}}},
    {6,
     "SOA",
     {{"Ns", kName},
      {"Mbox", kName},
      {"Serial", kU32},
      {"Refresh", kU32},
      {"Retry", kU32},
      {"Expire", kU32},
      {"Minttl", kU32}}},
    {7, "MB", {{"Mb", kName}}},
    {8, "MG", {{"Mg", kName}}},
    {9, "MR", {{"Mr", kName}}},
    {10, "NULL", {{"Data", kRawRest}}},
    {12, "PTR", {{"Ptr", kName}}},
    {13, "HINFO", {{"Cpu", kCharString}, {"Os", kCharString}}},
    {14, "MINFO", {{"Rmail", kName}, {"Email", kName}}},
    {15, "MX", {{"Preference", kU16}, {"Mx", kName}}},
    {16, "TXT", {{"Txt", kStringList}}},
    {17, "RP", {{"Mbox", kName}, {"Txt", kName}}},
    {18, "AFSDB", {{"Subtype", kU16}, {"Hostname", kName}}},
    {19, "X25", {{"PSDNAddress", kCharString}}},
    {20, "ISDN", {{"Address", kCharString}, {"SubAddress", kCharString}}},
    {21, "RT", {{"Preference", kU16}, {"Host", kName}}},
    {23, "NSAP-PTR", {{"Ptr", kName}}},
    sameFields(24, "SIG", kRrsig),
    sameFields(25, "KEY", kDnskey),
    {26, "PX", {{"Preference", kU16}, {"Map822", kName}, {"Mapx400", kName}}},
    {27,
     "GPOS",
     {{"Longitude", kCharString}, {"Latitude", kCharString}, {"Altitude", kCharString}}},
    {28, "AAAA", {{"AAAA", kIPv6}}},
    {29,
     "LOC",
     {{"Version", kU8},
      {"Size", kU8},
      {"HorizPre", kU8},
      {"VertPre", kU8},
      {"Latitude", kU32},
      {"Longitude", kU32},
      {"Altitude", kU32}}},
    {30, "NXT", {{"NextDomain", kName}, {"TypeBitMap", kTypeBitmap}}},
    {31, "EID", {{"Endpoint", kHexRest}}},
    {32, "NIMLOC", {{"Locator", kHexRest}}},
    {33, "SRV", {{"Priority", kU16}, {"Weight", kU16}, {"Port", kU16}, {"Target", kName}}},
    {35,
     "NAPTR",
     {{"Order", kU16},
      {"Preference", kU16},
      {"Flags", kCharString},
      {"Service", kCharString},
      {"Regexp", kCharString},
      {"Replacement", kName}}},
    {36, "KX", {{"Preference", kU16}, {"Exchanger", kName}}},
    {37,
     "CERT",
     {{"Type", kU16}, {"KeyTag", kU16}, {"Algorithm", kU8}, {"Certificate", kBase64Rest}}},
    {39, "DNAME", {{"Target", kName}}},
    {41, "OPT", {{"Option", kOptions}}},
    {42, "APL", {{"Prefixes", kAplList}}},
    kDs,
    {44, "SSHFP", {{"Algorithm", kU8}, {"Type", kU8}, {"FingerPrint", kHexRest}}},
    {45,
     "IPSECKEY",
     {{"Precedence", kU8},
      {"GatewayType", kU8},
      {"Algorithm", kU8},
      {"GatewayAddr", kGatewayAddr, 1},
      {"GatewayHost", kGatewayHost, 1},
      {"PublicKey", kBase64Rest}}},
    kRrsig,
    {47, "NSEC", {{"NextDomain", kName}, {"TypeBitMap", kTypeBitmap}}},
    kDnskey,
    {49, "DHCID", {{"Digest", kBase64Rest}}},
    {50,
     "NSEC3",
     {{"Hash", kU8},
      {"Flags", kU8},
      {"Iterations", kU16},
      {"SaltLength", kU8},
      {"Salt", kHexSized, 3},
      {"HashLength", kU8},
      {"NextDomain", kBase32HexSized, 5},
      {"TypeBitMap", kTypeBitmap}}},
    {51,
     "NSEC3PARAM",
     {{"Hash", kU8},
      {"Flags", kU8},
      {"Iterations", kU16},
      {"SaltLength", kU8},
      {"Salt", kHexSized, 3}}},
    kTlsa,
    sameFields(53, "SMIMEA", kTlsa),
    {55,
     "HIP",
     {{"HitLength", kU8},
      {"PublicKeyAlgorithm", kU8},
      {"PublicKeyLength", kU16},
      {"Hit", kHexSized, 0},
      {"PublicKey", kBase64Sized, 2},
      {"RendezvousServers", kNameList}}},
    {56, "NINFO", {{"ZSData", kStringList}}},
    sameFields(57, "RKEY", kDnskey),
    {58, "TALINK", {{"PreviousName", kName}, {"NextName", kName}}},
    sameFields(59, "CDS", kDs),
    sameFields(60, "CDNSKEY", kDnskey),
    {61, "OPENPGPKEY", {{"PublicKey", kBase64Rest}}},
    {62, "CSYNC", {{"Serial", kU32}, {"Flags", kU16}, {"TypeBitMap", kTypeBitmap}}},
    {63, "ZONEMD", {{"Serial", kU32}, {"Scheme", kU8}, {"Hash", kU8}, {"Digest", kHexRest}}},
    kSvcb,
    sameFields(65, "HTTPS", kSvcb),
    {99, "SPF", {{"Txt", kStringList}}},
    {100, "UINFO", {{"Uinfo", kCharString}}},
    {101, "UID", {{"Uid", kU32}}},
    {102, "GID", {{"Gid", kU32}}},
    {104, "NID", {{"Preference", kU16}, {"NodeID", kU64}}},
    {105, "L32", {{"Preference", kU16}, {"Locator32", kIPv4}}},
    {106, "L64", {{"Preference", kU16}, {"Locator64", kU64}}},
    {107, "LP", {{"Preference", kU16}, {"Fqdn", kName}}},
    {108, "EUI48", {{"Address", kU48}}},
    {109, "EUI64", {{"Address", kU64}}},
    {249,
     "TKEY",
     {{"Algorithm", kName},
      {"Inception", kU32},
      {"Expiration", kU32},
      {"Mode", kU16},
      {"Error", kU16},
      {"KeySize", kU16},
      {"Key", kHexSized, 5},
      {"OtherLen", kU16},
      {"OtherData", kHexSized, 7}}},
    {250,
     "TSIG",
     {{"Algorithm", kName},
      {"TimeSigned", kU48},
      {"Fudge", kU16},
      {"MACSize", kU16},
      {"MAC", kHexSized, 3},
      {"OrigId", kU16},
      {"Error", kU16},
      {"OtherLen", kU16},
      {"OtherData", kHexSized, 7}}},
    {255, "ANY", {}},
    {256, "URI", {{"Priority", kU16}, {"Weight", kU16}, {"Target", kRawRest}}},
    {257, "CAA", {{"Flag", kU8}, {"Tag", kCharString}, {"Value", kRawRest}}},
    {258, "AVC", {{"Txt", kStringList}}},
    // RFC 8777: the top bit of the gateway type octet is the discovery bit, not part of the type.
    {260,
     "AMTRELAY",
     {{"Precedence", kU8},
      {"GatewayType", kU8},
      {"GatewayAddr", kGatewayAddr, 1, 0x7F},
      {"GatewayHost", kGatewayHost, 1, 0x7F}}},
    sameFields(32768, "TA", kDs),
    sameFields(32769, "DLV", kDs),
};

// Used for a TYPE that is not in the table: the whole data becomes one hex field. The null
// mnemonic marks that it has no name of its own.
constexpr RecordKind kGenericKind = {0, nullptr, {{"Rdata", kHexRest}}};

// Mnemonics of TYPEs that only appear in questions.
constexpr RecordKind kQueryOnlyTypes[] = {
    {251, "IXFR", {}}, {252, "AXFR", {}}, {253, "MAILB", {}}, {254, "MAILA", {}}};

// The test is strict, so a TYPE listed twice fails the build as well as one out of order. findKind
// searches by halves and would miss entries in an unsorted table.
constexpr bool sortedByType(std::span<const RecordKind> kinds) {
  for (size_t i = 1; i < kinds.size(); ++i) {
    if (kinds[i - 1].type >= kinds[i].type) return false;
  }
  return true;
}
static_assert(sortedByType(kRecordKinds), "record kinds must be sorted by TYPE");

const RecordKind* findKind(uint16_t type) {
  const auto* found =
      std::lower_bound(std::begin(kRecordKinds), std::end(kRecordKinds), type,
                       [](const RecordKind& kind, uint16_t wanted) { return kind.type < wanted; });
  // lower_bound gives the first kind whose TYPE is not below the wanted one, which need not be
  // equal. For TYPE 11 it lands on 12, PTR, and the answer is null.
  if (found == std::end(kRecordKinds) || found->type != type) return nullptr;
  return found;
}

// How the "Code" member of an option's object is filled.
enum class CodeMember {
  kAbsent,  // the object has no "Code"
  kZero,    // "Code":0, the option code selects the object but is not stored in it
  kWire,    // "Code": the option code
};

struct OptionKind {
  uint16_t code;
  CodeMember codeMember;
  // How many leading fields the data must hold; later ones may be missing (data of an expire
  // option may be empty, an update lease may lack its key lease).
  size_t requiredFields;
  // Places left over have a null key, at which untilUnset stops. A kind with more than five fields
  // needs a larger array here.
  FieldSpec fieldList[5];
};

// Known EDNS options other than client subnet (which has its own reader), sorted by code.
constexpr OptionKind kOptionKinds[] = {
    {1,
     CodeMember::kZero,
     5,
     {{"Version", kU16}, {"Opcode", kU16}, {"Error", kU16}, {"Id", kU64}, {"LeaseLife", kU32}}},
    {2, CodeMember::kZero, 1, {{"Lease", kU32}, {"KeyLease", kU32}}},
    {3, CodeMember::kZero, 0, {{"Nsid", kHexRest}}},
    {4, CodeMember::kWire, 0, {{"Uri", kRawRest}}},
    {5, CodeMember::kZero, 0, {{"AlgCode", kOctetsRest}}},
    {6, CodeMember::kZero, 0, {{"AlgCode", kOctetsRest}}},
    {7, CodeMember::kZero, 0, {{"AlgCode", kOctetsRest}}},
    {9, CodeMember::kZero, 0, {{"Expire", kU32}, {"Empty", kEmptyFlag}}},
    {10, CodeMember::kZero, 0, {{"Cookie", kHexRest}}},
    {11, CodeMember::kZero, 0, {{"Timeout", kU16}, {"Length", kZero}}},
    {12, CodeMember::kAbsent, 0, {{"Padding", kOctetsRest}}},
    {15, CodeMember::kAbsent, 1, {{"InfoCode", kU16}, {"ExtraText", kRawRest}}},
};

// A parameter has one field or none. Key 2 has none, so decodeSvcParam accepts it only with an
// empty value.
struct ParamKind {
  uint16_t key;
  FieldSpec fieldList[1];
};

// Known SVCB parameter keys (RFC 9460 section 14.3.2).
constexpr ParamKind kParamKinds[] = {
    {0, {{"Code", kU16List}}},  {1, {{"Alpn", kAlpnList}}},    {2, {}},
    {3, {{"Port", kU16}}},      {4, {{"Hint", kIPv4List}}},    {5, {{"ECH", kOctetsRest}}},
    {6, {{"Hint", kIPv6List}}}, {7, {{"Template", kRawRest}}},
};

constexpr uint16_t kReservedSvcKey = 65535;

template <size_t N>
std::span<const FieldSpec> untilUnset(const FieldSpec (&list)[N]) {
  // The span points into the list it was given, so it must not outlive the table entry. The scan
  // also stops at N, which lets a full list go without an end mark.
  size_t count = 0;
  while (count < N && list[count].key != nullptr) ++count;
  return std::span(list, count);
}

std::vector<uint8_t> toVector(std::span<const uint8_t> octets) {
  return std::vector<uint8_t>(octets.begin(), octets.end());
}

std::string toString(std::span<const uint8_t> octets) {
  return std::string(octets.begin(), octets.end());
}

// Tells which kinds cannot be read from zero octets; readFields asks this when the data has run
// out. Names and character strings count, since even the shortest takes one octet, and so do the
// address hint lists, which may not be empty.
bool hasFixedSize(FieldKind kind) {
  switch (kind) {
    case kU8:
    case kU16:
    case kU32:
    case kU48:
    case kU64:
    case kName:
    case kIPv4:
    case kIPv6:
    case kCharString:
    case kIPv4List:
    case kIPv6List:
      return true;
    // These kinds have a valid empty form: they take whatever remains, take no octets at all, or
    // have a length given by an earlier field that may be 0.
    case kZero:
    case kEmptyFlag:
    case kStringList:
    case kNameList:
    case kRawRest:
    case kHexRest:
    case kBase64Rest:
    case kOctetsRest:
    case kHexSized:
    case kBase64Sized:
    case kBase32HexSized:
    case kTypeBitmap:
    case kGatewayAddr:
    case kGatewayHost:
    case kU16List:
    case kAlpnList:
    case kAplList:
    case kSvcParams:
    case kOptions:
      return false;
  }
  return false;
}

// RFC 4034 section 4.1.2: windows in increasing order, each of 1 to 32 octets.
std::vector<uint16_t> readTypeBitmap(WireReader& in) {
  std::vector<uint16_t> types;
  // Starting below 0 lets window 0 come first. The strict comparison below then refuses a repeated
  // window as well as a lower one.
  int lastWindow = -1;
  while (in.ok() && in.remaining() > 0) {
    int window = in.u8();
    size_t length = in.u8();
    if (!in.ok()) break;
    if (window <= lastWindow) {
      in.fail("out of order window in type bitmap");
      break;
    }
    if (length == 0 || length > 32) {
      in.fail("bad window length in type bitmap");
      break;
    }
    std::span<const uint8_t> bits = in.bytes(length);
    for (size_t i = 0; i < bits.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        if (bits[i] & (0x80 >> bit)) {
          // A type's high octet is the window and its low octet the bit's position, counted from
          // the most significant bit. In window 1, a first octet of 0x40 has bit 1 set and gives
          // 256 + 0 + 1 = 257.
          types.push_back(static_cast<uint16_t>(window << 8 | i * 8 | bit));
        }
      }
    }
    lastWindow = window;
  }
  return types;
}

// RFC 3123 section 4: family, prefix length, negation bit with AFDLENGTH, and the address
// without its trailing zero octets.
std::vector<AplPrefix> readAplPrefixes(WireReader& in) {
  std::vector<AplPrefix> prefixes;
  while (in.ok() && in.remaining() > 0) {
    uint16_t family = in.u16();
    unsigned prefix = in.u8();
    uint8_t lengthOctet = in.u8();
    if (!in.ok()) break;
    // Size 0 stands for an unknown family, whose address length cannot be checked.
    size_t size = family == 1 ? 4 : family == 2 ? 16 : 0;
    if (size == 0) {
      in.fail("unrecognized APL address family");
      break;
    }
    // The top bit of this octet is the negation flag and the rest is the length: 0x83 means a
    // negated entry with 3 address octets.
    size_t length = lengthOctet & 0x7F;
    // The length must be checked before the copy below, since Ip has room for just size octets.
    if (prefix > size * 8 || length > size) {
      in.fail("bad APL prefix or address length");
      break;
    }
    std::span<const uint8_t> part = in.bytes(length);
    if (!in.ok()) break;
    if (!part.empty() && part.back() == 0) {
      in.fail("extra APL address octets");
      break;
    }
    AplPrefix entry;
    entry.Negation = (lengthOctet & 0x80) != 0;
    entry.Ip.assign(size, 0);
    std::copy(part.begin(), part.end(), entry.Ip.begin());
    entry.Mask.assign(size, 0);
    for (size_t i = 0; i < size; ++i) {
      // Gives the number of prefix bits that fall in octet i. A prefix of 20 gives 8, 8, 4 and 0,
      // and shifting 0xFF00 right by these leaves low octets FF, FF, F0 and 00.
      unsigned bits = prefix > i * 8 ? std::min(8u, static_cast<unsigned>(prefix - i * 8)) : 0;
      entry.Mask[i] = static_cast<uint8_t>(0xFF00 >> bits);
      // An address bit set where the mask is clear is a fault. The break leaves only the inner
      // loop; the outer one ends when it tests in.ok() again.
      if ((entry.Ip[i] & ~entry.Mask[i]) != 0) {
        in.fail("APL address bits beyond the prefix");
        break;
      }
    }
    prefixes.push_back(std::move(entry));
  }
  return prefixes;
}

// Whether a value read from the wire decodes; the reader takes the error when it does not.
template <typename T>
bool decoded(WireReader& in, const Result<T>& value) {
  // Hands the inner decoder's message to the outer reader, so a fault deep in an option or
  // parameter surfaces as the reason for the whole record.
  if (!value.ok()) in.fail(value.error().message());
  return value.ok();
}

// RFC 9460 section 2.2: key, length, value; keys strictly increasing.
std::vector<SvcParam> readSvcParams(WireReader& in) {
  std::vector<SvcParam> params;
  while (in.ok() && in.remaining() > 0) {
    SvcParam param;
    param.Key = in.u16();
    // The inner u16 reads the length first, and bytes then takes that many octets.
    param.Value = toVector(in.bytes(in.u16()));
    if (!in.ok()) break;
    // The first key has nothing to be compared with. Equality fails too, so a key cannot occur
    // twice.
    if (!params.empty() && param.Key <= params.back().Key) {
      in.fail("svcb keys not in strictly increasing order");
      break;
    }
    // Decoded only as a check: the members are dropped and the raw parameter is kept.
    if (!decoded(in, decodeSvcParam(param))) break;
    params.push_back(std::move(param));
  }
  return params;
}

// Parses the data of a client-subnet option (code 8) as found in a reply into `subnet`, whose
// address keeps its room: Code is left 0 and the address is filled up with zero octets to 4
// (family 0 and 1) or 16 (family 2) octets.
Status decodeClientSubnet(std::span<const uint8_t> data, bool keepScopeBeyondFamily,
                          ClientSubnetOption& subnet) {
  // The reader covers this option's data alone, so rest() below is exactly the address part. On an
  // error, subnet may already be partly overwritten and must not be used.
  WireReader in(data);
  subnet.Code = 0;
  subnet.Family = in.u16();
  subnet.SourceNetmask = in.u8();
  subnet.SourceScope = in.u8();
  if (!in.ok()) return Error("bad client subnet option: " + in.reason());
  std::span<const uint8_t> address = in.rest();
  size_t size = 0;
  switch (subnet.Family) {
    case 0:
      // Only the wildcard "any address" form, prefix length 0, is defined for family 0.
      if (subnet.SourceNetmask != 0 || !address.empty()) {
        return Error("bad client subnet option: family 0 with a prefix or an address");
      }
      size = 4;
      break;
    case 1:
      size = 4;
      break;
    case 2:
      size = 16;
      break;
    default:
      return Error("bad client subnet option: bad address family");
  }
  // The source prefix is held to the family's bits in each case. The flag relaxes only the scope:
  // with family 1 a scope of 64 is refused unless keepScopeBeyondFamily is set.
  if (subnet.SourceNetmask > size * 8 ||
      (subnet.SourceScope > size * 8 && !keepScopeBeyondFamily)) {
    return Error("bad client subnet option: bad netmask");
  }
  // This must come before the copy, which would otherwise write past the size octets assigned to
  // Address.
  if (address.size() > size) return Error("bad client subnet option: address too long");
  // Filling with zeros first completes a shortened address: the 3 octets 192, 0, 2 become 192, 0,
  // 2, 0.
  subnet.Address.assign(size, 0);
  std::copy(address.begin(), address.end(), subnet.Address.begin());
  return {};
}

// The alternative T of a variant, made the one it holds when it holds another; what it held of
// T keeps its room.
template <typename T, typename Variant>
T& holding(Variant& value) {
  // A held T is returned with its old contents, so the caller must overwrite or clear them.
  if (T* held = std::get_if<T>(&value)) return *held;
  return value.template emplace<T>();
}

void assignOctets(RdataValue& value, std::span<const uint8_t> octets) {
  holding<std::vector<uint8_t>>(value).assign(octets.begin(), octets.end());
}

// RFC 6891 section 6.1.2: code, length, data, to the end of the record; into `options`, whose
// client-subnet options keep their room.
void readOptions(WireReader& in, std::vector<EdnsOption>& options) {
  // Counts the options read this time. Entries from an earlier read are overwritten in turn, and
  // the resize at the end drops the ones left over.
  size_t count = 0;
  while (in.ok() && in.remaining() > 0) {
    uint16_t code = in.u16();
    std::span<const uint8_t> data = in.bytes(in.u16());
    if (!in.ok()) break;
    if (count == options.size()) options.emplace_back();
    if (code == 8) {
      Status subnet = decodeClientSubnet(data, in.keepScopeBeyondFamily,
                                         holding<ClientSubnetOption>(options[count]));
      if (!subnet.ok()) {
        in.fail(subnet.error().message());
        // count has not moved yet, so the final resize also drops the entry that failed half way.
        break;
      }
      ++count;
      continue;
    }
    RawOption option{code, toVector(data)};
    if (!decoded(in, decodeOption(option))) break;
    options[count++] = std::move(option);
  }
  options.resize(count);
}

std::vector<uint8_t> readAddressList(WireReader& in, size_t size, const char* fault) {
  // The list stays one flat run of octets: with size 4, 8 octets are two addresses and 6 are a
  // fault.
  if (in.remaining() == 0 || in.remaining() % size != 0) {
    in.fail(fault);
    return {};
  }
  return toVector(in.rest());
}

size_t sizeFrom(std::span<const RdataValue> values, int ref) {
  // ref is the position of the earlier field that holds the length or gateway type. The Salt of
  // NSEC3 has ref 3, which is SaltLength. A ref that points outside the fields read so far, or to
  // a value that is no number, gives 0.
  if (ref < 0 || static_cast<size_t>(ref) >= values.size()) return 0;
  const auto* number = std::get_if<uint64_t>(&values[ref]);
  return number == nullptr ? 0 : static_cast<size_t>(*number);
}

// Reads a field into `value`: names, addresses, octets and options are read into the room the
// value already holds when it holds their alternative; the rarer kinds replace it.
void readField(WireReader& in, const FieldSpec& fieldSpec, std::span<const RdataValue> earlier,
               bool dataEmpty, RdataValue& value) {
  // readFields calls this only while octets remain. A kind added here also needs its case in
  // hasFixedSize and emptyValue.
  switch (fieldSpec.kind) {
    case kU8:
      value = uint64_t{in.u8()};
      return;
    case kU16:
      value = uint64_t{in.u16()};
      return;
    case kU32:
      value = uint64_t{in.u32()};
      return;
    case kU48:
      value = in.u48();
      return;
    case kU64:
      value = in.u64();
      return;
    case kZero:
      // No octets are consumed, so data present at this point is left over and makes decodeOption
      // report it as too long.
      value = uint64_t{0};
      return;
    case kEmptyFlag:
      value = uint64_t{dataEmpty};
      return;
    case kName:
      readName(in, holding<std::string>(value));
      return;
    case kIPv4:
      assignOctets(value, in.bytes(4));
      return;
    case kIPv6:
      assignOctets(value, in.bytes(16));
      return;
    case kCharString:
      // The length octet is read by the inner call before bytes takes the string itself.
      value = characterStringText(in.bytes(in.u8()));
      return;
    case kStringList: {
      std::vector<std::string> strings;
      while (in.ok() && in.remaining() > 0)
        strings.push_back(characterStringText(in.bytes(in.u8())));
      value = std::move(strings);
      return;
    }
    case kNameList: {
      std::vector<std::string> names;
      while (in.ok() && in.remaining() > 0) names.push_back(readName(in));
      value = std::move(names);
      return;
    }
    case kRawRest:
      value = toString(in.rest());
      return;
    case kHexRest:
    case kBase64Rest:
    case kOctetsRest:
      assignOctets(value, in.rest());
      return;
    case kHexSized:
    case kBase64Sized:
    case kBase32HexSized:
      value = toVector(in.bytes(sizeFrom(earlier, fieldSpec.ref)));
      return;
    case kTypeBitmap:
      value = readTypeBitmap(in);
      return;
    case kGatewayAddr:
      // The gateway type decides the size: 1 reads 4 octets, 2 reads 16, and other types read
      // nothing here. The mask removes bits that are not part of the type, so in AMTRELAY 0x81 &
      // 0x7F gives 1, an IPv4 address.
      switch (sizeFrom(earlier, fieldSpec.ref) & fieldSpec.refMask) {
        case 1:
          value = toVector(in.bytes(4));
          return;
        case 2:
          value = toVector(in.bytes(16));
          return;
        default:
          value = std::vector<uint8_t>{};
          return;
      }
    case kGatewayHost:
      // Type 3 is a host name. This field and the address field before it look at the same type,
      // so at most one of them takes octets.
      if ((sizeFrom(earlier, fieldSpec.ref) & fieldSpec.refMask) == 3) {
        readName(in, holding<std::string>(value));
        return;
      }
      // Assigned even though nothing is read, since value may still hold the host of an earlier
      // record.
      value = std::string{};
      return;
    case kU16List: {
      std::vector<uint16_t> numbers;
      while (in.ok() && in.remaining() > 0) numbers.push_back(in.u16());
      value = std::move(numbers);
      return;
    }
    case kAlpnList: {
      // An empty id breaks no framing; it is kept as "", as common parsers do.
      std::vector<std::string> ids;
      while (in.ok() && in.remaining() > 0) ids.push_back(toString(in.bytes(in.u8())));
      value = std::move(ids);
      return;
    }
    case kIPv4List:
      value = readAddressList(in, 4, "bad ipv4hint length");
      return;
    case kIPv6List:
      value = readAddressList(in, 16, "bad ipv6hint length");
      return;
    case kAplList:
      value = readAplPrefixes(in);
      return;
    case kSvcParams:
      value = readSvcParams(in);
      return;
    case kOptions:
      readOptions(in, holding<std::vector<EdnsOption>>(value));
      return;
  }
  // Reached only by a kind value outside the cases above. The fault keeps such a table entry from
  // passing as a field that was read.
  in.fail("unknown field kind");
  value = uint64_t{0};
}

std::vector<Member> membersOf(std::span<const FieldSpec> fieldSpecs,
                              std::vector<RdataValue> values) {
  std::vector<Member> members;
  // Pairs each value with the field at the same position. The second bound matters when reading
  // stopped early and left fewer values than fields.
  for (size_t i = 0; i < fieldSpecs.size() && i < values.size(); ++i) {
    members.push_back({fieldSpecs[i].key, fieldSpecs[i].kind, std::move(values[i])});
  }
  return members;
}

}  // namespace

std::span<const FieldSpec> RecordKind::fields() const {
  // The span points into this object, so the RecordKind must live as long as the span is used.
  return untilUnset(fieldList);
}

const RecordKind& recordKind(uint16_t type) {
  // Gives a usable kind for each TYPE, so callers need no null check; unknown ones share
  // kGenericKind.
  const RecordKind* kind = findKind(type);
  return kind != nullptr ? *kind : kGenericKind;
}

const char* typeMnemonic(uint16_t type) {
  // Record kinds are tried first, then the TYPEs that occur only in questions. Null means the TYPE
  // has no known name, and callers must handle it.
  if (const RecordKind* kind = findKind(type)) return kind->mnemonic;
  for (const RecordKind& kind : kQueryOnlyTypes) {
    if (kind.type == type) return kind.mnemonic;
  }
  return nullptr;
}

// Each kind must give the same variant alternative that readField stores for it, so that users of
// a value find the type they expect whether or not the field was present.
RdataValue emptyValue(FieldKind kind, bool dataEmpty) {
  switch (kind) {
    case kU8:
    case kU16:
    case kU32:
    case kU48:
    case kU64:
    case kZero:
      return uint64_t{0};
    case kEmptyFlag:
      return uint64_t{dataEmpty};
    case kName:
    case kCharString:
    case kRawRest:
    case kGatewayHost:
      return std::string{};
    case kIPv4:
    case kIPv6:
    case kHexRest:
    case kBase64Rest:
    case kOctetsRest:
    case kHexSized:
    case kBase64Sized:
    case kBase32HexSized:
    case kGatewayAddr:
    case kIPv4List:
    case kIPv6List:
      return std::vector<uint8_t>{};
    case kStringList:
    case kNameList:
    case kAlpnList:
      return std::vector<std::string>{};
    case kTypeBitmap:
    case kU16List:
      return std::vector<uint16_t>{};
    case kAplList:
      return std::vector<AplPrefix>{};
    case kSvcParams:
      return std::vector<SvcParam>{};
    case kOptions:
      return std::vector<EdnsOption>{};
  }
  return uint64_t{0};
}

std::vector<RdataValue> readFields(WireReader& in, std::span<const FieldSpec> fieldSpecs,
                                   size_t required) {
  std::vector<RdataValue> values;
  readFields(in, fieldSpecs, values, required);
  return values;
}

void readFields(WireReader& in, std::span<const FieldSpec> fieldSpecs,
                std::vector<RdataValue>& values, size_t required) {
  size_t count = 0;
  // Taken before the first field is read, so that a kEmptyFlag field can tell data that was empty
  // from the start from data used up by the fields before it.
  const bool dataEmpty = in.remaining() == 0;
  for (const FieldSpec& fieldSpec : fieldSpecs) {
    if (!in.ok()) break;
    // Growing the vector may move its values, so the reference and the span below are taken afresh
    // on each round, after this step.
    if (count == values.size()) values.emplace_back();
    RdataValue& value = values[count];
    // Covers only the fields read in this call, so a ref cannot pick up a stale value left in
    // values by an earlier record.
    const std::span<const RdataValue> earlier(values.data(), count);
    ++count;
    if (in.remaining() == 0) {
      // count is already one ahead, hence the - 1. Option 2 requires one field: 4 octets fill
      // Lease and leave KeyLease at 0, while empty data fails with "value too short".
      if (count - 1 < required && hasFixedSize(fieldSpec.kind)) in.fail("value too short");
      value = emptyValue(fieldSpec.kind, dataEmpty);
      continue;
    }
    readField(in, fieldSpec, earlier, dataEmpty, value);
  }
  // Drops values left from a longer earlier record. After a fault it keeps those up to the field
  // where reading stopped.
  values.resize(count);
}

Result<std::vector<Member>> decodeOption(const RawOption& option) {
  const auto* kind = std::find_if(std::begin(kOptionKinds), std::end(kOptionKinds),
                                  [&](const OptionKind& k) { return k.code == option.Code; });
  std::vector<Member> members;
  // An unknown option is no fault: its code and octets are kept as they are.
  if (kind == std::end(kOptionKinds)) {
    members.push_back({"Code", kU16, uint64_t{option.Code}});
    members.push_back({"Data", kOctetsRest, option.Data});
    return members;
  }
  switch (kind->codeMember) {
    case CodeMember::kAbsent:
      break;
    case CodeMember::kZero:
      members.push_back({"Code", kU16, uint64_t{0}});
      break;
    case CodeMember::kWire:
      members.push_back({"Code", kU16, uint64_t{option.Code}});
      break;
  }
  WireReader in(option.Data);
  std::span<const FieldSpec> fieldSpecs = untilUnset(kind->fieldList);
  std::vector<RdataValue> values = readFields(in, fieldSpecs, kind->requiredFields);
  // Octets beyond the listed fields are a fault. An existing fault is left alone so that its
  // reason is the one reported.
  if (in.ok() && in.remaining() > 0) in.fail("option data too long");
  if (!in.ok()) return Error("bad option " + std::to_string(option.Code) + ": " + in.reason());
  for (Member& member : membersOf(fieldSpecs, std::move(values)))
    members.push_back(std::move(member));
  return members;
}

Result<std::vector<Member>> decodeSvcParam(const SvcParam& param) {
  // Refused before the lookup, which would otherwise treat it as an unknown key and accept it.
  if (param.Key == kReservedSvcKey) return Error("reserved svcb key 65535");
  const auto* kind = std::find_if(std::begin(kParamKinds), std::end(kParamKinds),
                                  [&](const ParamKind& k) { return k.key == param.Key; });
  // An unknown key is passed on as its number and raw octets, under "KeyCode" where options use
  // "Code".
  if (kind == std::end(kParamKinds)) {
    return std::vector<Member>{{"KeyCode", kU16, uint64_t{param.Key}},
                               {"Data", kOctetsRest, param.Value}};
  }
  WireReader in(param.Value);
  std::span<const FieldSpec> fieldSpecs = untilUnset(kind->fieldList);
  // Each listed field is required here, but an empty value fails only for kinds that hasFixedSize
  // names. An empty port value is too short, while an empty ALPN list passes.
  std::vector<RdataValue> values = readFields(in, fieldSpecs, fieldSpecs.size());
  if (in.ok() && in.remaining() > 0) in.fail("value too long");
  if (!in.ok()) return Error("bad svcb key " + std::to_string(param.Key) + ": " + in.reason());
  return membersOf(fieldSpecs, std::move(values));
}

}  // namespace tamsevo::dns
