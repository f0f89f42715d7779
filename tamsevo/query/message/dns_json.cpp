#include "tamsevo/query/message/dns_json.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/message/json_reader.h"
#include "tamsevo/query/message/record_kinds.h"

namespace tamsevo {
namespace {

using dns::FieldKind;
using enum dns::FieldKind;

// Writes JSON text; strings are escaped HTML-safe, with invalid UTF-8 octets as U+FFFD.
class JsonOut {
 public:
  // Room for a typical reply, so the text is not copied as it grows.
  JsonOut() { out_.reserve(1024); }

  void string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (size_t i = 0; i < text.size();) {
      // A run of octets that stand for themselves goes in at once.
      const size_t begin = i;
      while (i < text.size() && standsForItself(static_cast<uint8_t>(text[i]))) ++i;
      out_.append(text.substr(begin, i - begin));
      if (i == text.size()) break;
      auto octet = static_cast<uint8_t>(text[i]);
      if (octet >= 0x80) {
        size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
          out_ += "\\ufffd";
          ++i;
          continue;
        }
        // U+2028 and U+2029 end lines in JavaScript; they are written escaped.
        if (length == 3 && octet == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
            (static_cast<uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
          out_ += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
          out_.append(text.substr(i, length));
        }
        i += length;
        continue;
      }
      switch (octet) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out_ += "\\u00";
          out_ += kHex[octet >> 4];
          out_ += kHex[octet & 0xF];
          break;
        default:
          if (octet < 0x20) {
            out_ += "\\u00";
            out_ += kHex[octet >> 4];
            out_ += kHex[octet & 0xF];
          } else {
            out_ += static_cast<char>(octet);
          }
          break;
      }
      ++i;
    }
    out_ += '"';
  }
  void number(uint64_t value) { out_ += std::to_string(value); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }
  void open(char bracket) {
    out_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  // Starts the next element of an array.
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // Starts the next member of an object; a key is a field name of our own, which needs no
  // escapes.
  void key(std::string_view name) {
    element();
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  std::string take() { return std::move(out_); }

 private:
  static bool standsForItself(uint8_t octet) {
    return octet >= 0x20 && octet < 0x80 && octet != '"' && octet != '\\' && octet != '<' &&
           octet != '>' && octet != '&';
  }

  std::string out_;
  bool first_ = true;
};

std::string hexText(std::span<const uint8_t> octets) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t octet : octets) {
    text += kHex[octet >> 4];
    text += kHex[octet & 0xF];
  }
  return text;
}

// RFC 4648 section 4, with padding.
std::string base64Text(std::span<const uint8_t> octets) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < octets.size(); i += 3) {
    uint32_t chunk = static_cast<uint32_t>(octets[i]) << 16;
    if (i + 1 < octets.size()) chunk |= static_cast<uint32_t>(octets[i + 1]) << 8;
    if (i + 2 < octets.size()) chunk |= octets[i + 2];
    text += kAlphabet[chunk >> 18 & 0x3F];
    text += kAlphabet[chunk >> 12 & 0x3F];
    text += i + 1 < octets.size() ? kAlphabet[chunk >> 6 & 0x3F] : '=';
    text += i + 2 < octets.size() ? kAlphabet[chunk & 0x3F] : '=';
  }
  return text;
}

// RFC 4648 section 7, upper-case, without padding.
std::string base32HexText(std::span<const uint8_t> octets) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string text;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t octet : octets) {
    buffer = buffer << 8 | octet;
    bits += 8;
    while (bits >= 5) {
      text += kAlphabet[buffer >> (bits - 5) & 0x1F];
      bits -= 5;
    }
  }
  if (bits > 0) text += kAlphabet[buffer << (5 - bits) & 0x1F];
  return text;
}

Status writeAddress(JsonOut& out, std::span<const uint8_t> octets) {
  if (octets.size() != 0 && octets.size() != 4 && octets.size() != 16) {
    return Error("json: invalid IP address " + hexText(octets));
  }
  out.string(addressText(octets));
  return {};
}

Status writeAddressList(JsonOut& out, std::span<const uint8_t> octets, size_t size) {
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

void writeOctets(JsonOut& out, std::span<const uint8_t> octets) {
  if (octets.empty()) {
    out.null();
    return;
  }
  out.string(base64Text(octets));
}

void writeStrings(JsonOut& out, const std::vector<std::string>& items, bool emptyAsArray) {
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

void writeNumbers(JsonOut& out, const std::vector<uint16_t>& items, bool emptyAsArray) {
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

Status writeValue(JsonOut& out, FieldKind kind, const dns::RdataValue& value);

Status writeMembers(JsonOut& out, const std::vector<dns::Member>& members) {
  out.open('{');
  for (const dns::Member& member : members) {
    out.key(member.key);
    if (Status s = writeValue(out, member.kind, member.value); !s.ok()) return s;
  }
  out.close('}');
  return {};
}

struct OptionObject {
  JsonOut& out;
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

Status writeOptions(JsonOut& out, const std::vector<dns::EdnsOption>& options) {
  if (options.empty()) {
    out.null();
    return {};
  }
  out.open('[');
  for (const dns::EdnsOption& option : options) {
    out.element();
    if (Status s = std::visit(OptionObject{out}, option); !s.ok()) return s;
  }
  out.close(']');
  return {};
}

Status writeSvcParams(JsonOut& out, const std::vector<dns::SvcParam>& params) {
  if (params.empty()) {
    out.null();
    return {};
  }
  out.open('[');
  for (const dns::SvcParam& param : params) {
    out.element();
    auto members = dns::decodeSvcParam(param);
    if (!members.ok()) return wrap("json", members.error());
    if (Status s = writeMembers(out, *members); !s.ok()) return s;
  }
  out.close(']');
  return {};
}

Status writeAplPrefixes(JsonOut& out, const std::vector<dns::AplPrefix>& prefixes) {
  if (prefixes.empty()) {
    out.null();
    return {};
  }
  out.open('[');
  for (const dns::AplPrefix& prefix : prefixes) {
    out.element();
    out.open('{');
    out.key("Negation");
    out.boolean(prefix.Negation);
    out.key("Network");
    out.open('{');
    out.key("IP");
    if (Status s = writeAddress(out, prefix.Ip); !s.ok()) return s;
    out.key("Mask");
    writeOctets(out, prefix.Mask);
    out.close('}');
    out.close('}');
  }
  out.close(']');
  return {};
}

template <typename T>
const T* holding(const dns::RdataValue& value, Status& status) {
  const T* held = std::get_if<T>(&value);
  if (held == nullptr) status = Error("json: record field holds a value of the wrong form");
  return held;
}

Status writeValue(JsonOut& out, FieldKind kind, const dns::RdataValue& value) {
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
  return Error("json: unknown field kind");
}

Status writeRecord(JsonOut& out, const dns::Record& record) {
  const dns::RecordHeader& hdr = record.Hdr;
  std::span<const dns::FieldSpec> fieldSpecs = dns::recordKind(hdr.Rrtype).fields();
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
    dns::RdataValue value = i < record.Fields.size()
                                ? record.Fields[i]
                                : dns::emptyValue(fieldSpecs[i].kind, record.Fields.empty());
    if (Status s = writeValue(out, fieldSpecs[i].kind, value); !s.ok()) return s;
  }
  out.close('}');
  return {};
}

Status writeSection(JsonOut& out, const std::vector<dns::Record>& records) {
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

void writeHeader(JsonOut& out, const dns::Message& m) {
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

bool sameName(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(field[i]))) {
      return false;
    }
  }
  return true;
}

// Reads a DnsResponse out of JSON text in one pass. A value of the wrong kind is remembered (the
// first one) and read over, so that a fault of the text itself still takes precedence.
class ResponseReader {
 public:
  explicit ResponseReader(std::string_view json) : in_(json) {}

  Result<DnsResponse> read() {
    DnsResponse response;
    auto kind = in_.peek();
    if (kind == JsonReader::Kind::Object) {
      readResponse(response);
    } else if (kind == JsonReader::Kind::Null) {
      in_.readNull();
    } else if (kind) {
      wrongKind(*kind, "DnsResponse", "DnsResponse", JsonReader::Kind::Object);
    }
    if (!in_.atEnd()) return Error("json: invalid JSON text");
    if (wrongKind_) return *wrongKind_;
    return response;
  }

 private:
  // For a value of another kind than expected (null always reads): records the error, reads
  // over the value and gives false; else true, the value still to be read.
  bool wrongKind(JsonReader::Kind kind, std::string_view field, std::string_view type,
                 JsonReader::Kind expected) {
    if (kind == expected || kind == JsonReader::Kind::Null) return true;
    if (!wrongKind_) {
      wrongKind_ = Error("json: cannot read " + std::string(jsonKindName(kind)) + " into field " +
                         std::string(field) + " of type " + std::string(type));
    }
    in_.skipValue();
    return false;
  }

  // JSON null leaves a field as it is.
  void readBool(std::string_view field, bool& target) {
    auto kind = in_.peek();
    if (!kind || !wrongKind(*kind, field, "bool", JsonReader::Kind::Bool)) return;
    if (*kind == JsonReader::Kind::Null) {
      in_.readNull();
      return;
    }
    in_.readBool(target);
  }

  void readText(std::string_view field, std::string& target) {
    auto kind = in_.peek();
    if (!kind || !wrongKind(*kind, field, "string", JsonReader::Kind::String)) return;
    if (*kind == JsonReader::Kind::Null) {
      in_.readNull();
      return;
    }
    in_.readString(target);
  }

  void readAnswer(DnsAnswer& answer) {
    auto kind = in_.peek();
    if (!kind || !wrongKind(*kind, "DnsResponse.Answer", "DnsAnswer", JsonReader::Kind::Object)) {
      return;
    }
    if (*kind == JsonReader::Kind::Null) {
      in_.readNull();
      return;
    }
    in_.beginObject();
    while (in_.nextMember(key_)) {
      if (sameName(key_, "A")) {
        readText("DnsAnswer.A", answer.A);
      } else if (sameName(key_, "AAAA")) {
        readText("DnsAnswer.AAAA", answer.AAAA);
      } else {
        in_.skipValue();
      }
    }
  }

  void readAnswers(std::vector<DnsAnswer>& answers) {
    auto kind = in_.peek();
    if (!kind || !wrongKind(*kind, "DnsResponse.Answer", "[]DnsAnswer", JsonReader::Kind::Array)) {
      return;
    }
    answers.clear();
    if (*kind == JsonReader::Kind::Null) {
      in_.readNull();
      return;
    }
    in_.beginArray();
    while (in_.nextElement()) readAnswer(answers.emplace_back());
  }

  void readResponse(DnsResponse& response) {
    in_.beginObject();
    while (in_.nextMember(key_)) {
      if (sameName(key_, "Response")) {
        readBool("DnsResponse.Response", response.Response);
      } else if (sameName(key_, "Zero")) {
        readBool("DnsResponse.Zero", response.Zero);
      } else if (sameName(key_, "Answer")) {
        readAnswers(response.Answer);
      } else {
        in_.skipValue();
      }
    }
  }

  JsonReader in_;
  std::string key_;
  std::optional<Error> wrongKind_;
};

}  // namespace

Result<DnsResponse> readDnsResponse(std::string_view json) {
  return ResponseReader(json).read();
}

Result<std::string> renderJson(const dns::Message* reply) {
  if (reply == nullptr) return std::string("null");
  JsonOut out;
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
