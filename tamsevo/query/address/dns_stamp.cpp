/*
 * Turns the text of a DNS stamp into its fields and judges whether those fields can be used.
 * decodeDnsStamp matches the scheme, decodes the payload, checks the protocol octet and the
 * minimum length, then lets readFields walk the payload through one StampReader, whose position
 * only moves forward. The length check must come before the reader is used, because the reader's
 * first read has no bounds check of its own. Decoding looks at structure alone;
 * parseResolverAddress runs checkStampFields on the result before it builds an address.
 */
#include "tamsevo/query/address/dns_stamp.h"

#include <cstddef>
#include <optional>
#include <span>

#include "tamsevo/base/encoding.h"
#include "tamsevo/log/quote.h"
#include "tamsevo/query/address/host_name.h"

namespace tamsevo {

namespace {

constexpr std::string_view kStampScheme = "sdns://";
constexpr size_t kDnsCryptKeySize = 32;
constexpr size_t kHashSize = 32;

// Reads the length-prefixed fields of a stamp payload.
class StampReader {
 public:
  // Keeps a reference to the payload, so the payload must outlive the reader.
  explicit StampReader(const std::vector<uint8_t>& data) : data_(data) {}

  bool atEnd() const { return pos_ == data_.size(); }

  // Needs 8 octets left; minimumLength guarantees them. The octets 01 02 and six zeros give
  // 0x0201, which is 513. The cast to 64 bits comes before the shift, since an int cannot be
  // shifted by up to 56.
  uint64_t readU64Le() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return value;
  }

  // LP(x): one length octet, then x. Empty when the field runs past the end.
  std::optional<std::vector<uint8_t>> readLp() {
    if (pos_ >= data_.size()) return std::nullopt;
    auto field = take(pos_ + 1, data_[pos_]);
    if (!field) return std::nullopt;
    return std::vector<uint8_t>(field->begin(), field->end());
  }

  // VLP(x1..xn): each length octet has the high bit set when more elements follow.
  std::optional<std::vector<std::vector<uint8_t>>> readVlp() {
    std::vector<std::vector<uint8_t>> items;
    bool more = true;
    while (more) {
      // A high bit on the last element promises another one, so a payload that ends here is
      // malformed.
      if (pos_ >= data_.size()) return std::nullopt;
      uint8_t vlen = data_[pos_];
      more = (vlen & 0x80) != 0;
      // The low seven bits are the length, at most 127: 0xA0 means 32 octets with another element
      // after them.
      auto item = take(pos_ + 1, vlen & 0x7f);
      if (!item) return std::nullopt;
      // Empty elements are dropped, so a lone zero octet reads as an empty list and not as a list
      // of one empty item.
      if (!item->empty()) items.emplace_back(item->begin(), item->end());
    }
    return items;
  }

 private:
  // The `length` octets from `begin` on, read past; nothing when they run past the end.
  std::optional<std::span<const uint8_t>> take(size_t begin, size_t length) {
    // Both callers pass a begin no greater than the size, so the subtraction cannot wrap. On
    // failure the position stays where it was.
    if (length > data_.size() - begin) return std::nullopt;
    pos_ = begin + length;
    return std::span<const uint8_t>(data_).subspan(begin, length);
  }

  const std::vector<uint8_t>& data_;
  size_t pos_ = 1;  // after the protocol octet
};

std::string asText(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The shortest payload of each protocol: every field present and empty.
size_t minimumLength(StampProtocol protocol) {
  switch (protocol) {
    case StampProtocol::Plain:
      return 1 + 8 + 1;
    case StampProtocol::DnsCrypt:
      return 1 + 8 + 1 + 1 + 1;
    case StampProtocol::DoH:
      return 1 + 8 + 1 + 1 + 1 + 1;
    case StampProtocol::DoT:
    case StampProtocol::DoQ:
      return 1 + 8 + 1 + 1 + 1;
  }
  return 0;
}

// The fields carry no tags, so the order of the reads is the format. On failure the stamp is left
// partly filled, and decodeDnsStamp then returns the error instead of it.
Status readFields(StampReader& reader, DnsStamp& stamp) {
  const Error invalid("invalid stamp");
  stamp.props = reader.readU64Le();
  auto address = reader.readLp();
  if (!address) return invalid;
  stamp.serverAddress = asText(*address);
  switch (stamp.protocol) {
    case StampProtocol::Plain:
      return Status();
    case StampProtocol::DnsCrypt: {
      auto key = reader.readLp();
      if (!key) return invalid;
      stamp.serverPublicKey = std::move(*key);
      auto provider = reader.readLp();
      if (!provider) return invalid;
      stamp.providerName = asText(*provider);
      return Status();
    }
    case StampProtocol::DoH:
    case StampProtocol::DoT:
    case StampProtocol::DoQ: {
      auto hashes = reader.readVlp();
      if (!hashes) return invalid;
      stamp.hashes = std::move(*hashes);
      auto host = reader.readLp();
      if (!host) return invalid;
      stamp.providerName = asText(*host);
      if (stamp.protocol == StampProtocol::DoH) {
        auto path = reader.readLp();
        if (!path) return invalid;
        stamp.path = asText(*path);
      }
      // The bootstrap list may be absent altogether, which differs from a list that is present and
      // empty; both leave bootstrapIps empty.
      if (reader.atEnd()) return Status();
      auto bootstrap = reader.readVlp();
      if (!bootstrap) return invalid;
      for (const auto& ip : *bootstrap) stamp.bootstrapIps.push_back(asText(ip));
      return Status();
    }
  }
  return invalid;
}

bool hasSchemePrefix(std::string_view text) {
  if (text.size() < kStampScheme.size()) return false;
  for (size_t i = 0; i < kStampScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kStampScheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<DnsStamp> decodeDnsStamp(std::string_view text) {
  if (!hasSchemePrefix(text)) return Error("invalid stamp");
  auto payload = decodeBase64Url(text.substr(kStampScheme.size()));
  if (!payload) return payload.error();
  const std::vector<uint8_t>& data = *payload;
  if (data.empty()) return Error("stamp is too short");
  // Checked before the cast, so that the switches above see only named protocols: 4 passes, 5 is
  // refused.
  if (data[0] > static_cast<uint8_t>(StampProtocol::DoQ)) {
    return Error("unsupported stamp version or protocol");
  }
  DnsStamp stamp;
  stamp.protocol = static_cast<StampProtocol>(data[0]);
  if (data.size() < minimumLength(stamp.protocol)) {
    return Error("stamp is too short: len=" + std::to_string(data.size()));
  }
  StampReader reader(data);
  Status status = readFields(reader, stamp);
  if (!status) return status.error();
  // Octets left over after the last field fail the stamp, such as one extra octet after a Plain
  // server address.
  if (!reader.atEnd()) return Error("invalid stamp (garbage after end)");
  return stamp;
}

Status checkStampFields(const DnsStamp& stamp) {
  for (size_t i = 0; i < stamp.hashes.size(); ++i) {
    if (stamp.hashes[i].size() != kHashSize) {
      // Counts from 1 among the hashes that readVlp kept, so dropped empty elements do not count.
      return Error("certificate hash " + std::to_string(i + 1) + " is " +
                   std::to_string(stamp.hashes[i].size()) + " octets, not " +
                   std::to_string(kHashSize) + " (SHA-256)");
    }
  }
  // Names of the TLS kinds are not checked here; they pass through validateHostName when the
  // address is built.
  if (stamp.protocol != StampProtocol::DnsCrypt) return Status();
  const std::string outer = "dnscrypt stamp";
  if (stamp.serverPublicKey.size() != kDnsCryptKeySize) {
    return Error(outer + ": provider public key is " +
                 std::to_string(stamp.serverPublicKey.size()) + " octets, not " +
                 std::to_string(kDnsCryptKeySize));
  }
  std::string_view name = stamp.providerName;
  if (name.empty() || name == ".") return Error(outer + ": provider name is empty");
  const std::string invalid = outer + ": invalid provider name " + quote(name);
  // The name is asked for as it stands, so it is plain ASCII; "_" is common in such names.
  for (char c : name) {
    // validateHostName checks characters in the last label only when the name is ASCII, so this
    // loop is what refuses a space or "/" in an earlier label.
    bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    if (ldh) continue;
    if (static_cast<uint8_t>(c) >= 0x80) return Error(invalid + ": not ASCII");
    return Error(invalid + ": bad character " + quoteRune(static_cast<uint8_t>(c)));
  }
  // Shortens only the view; the stamp keeps its final dot. Without this, "example.com." would end
  // in an empty label and be refused.
  if (name.back() == '.') name.remove_suffix(1);
  auto checked = validateHostName(name);
  if (!checked) return wrap(invalid, checked.error());
  return Status();
}

}  // namespace tamsevo
