#include "tamsevo/query/message/dns_names.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tamsevo/base/ascii.h"

namespace tamsevo::dns {
namespace {

// Names longer than this on the wire, root label included, are refused (RFC 1035 2.3.4).
constexpr size_t kMaxNameOctets = 255;
constexpr size_t kMaxLabelOctets = 63;
// Every pointer must point before itself and before the pointer taken last, so chains end; the
// bound keeps a chain of bare pointers from costing thousands of hops per name. A name of 255
// octets has at most 127 labels, so no valid name needs more pointers than that.
constexpr int kMaxPointerHops = 127;

uint8_t asciiLower(uint8_t octet) {
  return octet >= 'A' && octet <= 'Z' ? static_cast<uint8_t>(octet - 'A' + 'a') : octet;
}

bool equalIgnoringAsciiCase(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](uint8_t x, uint8_t y) { return asciiLower(x) == asciiLower(y); });
}

std::span<const uint8_t> octetsOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void appendDecimalEscape(std::string& out, uint8_t octet) {
  out += '\\';
  out += static_cast<char>('0' + octet / 100);
  out += static_cast<char>('0' + octet / 10 % 10);
  out += static_cast<char>('0' + octet % 10);
}

// The presentation text of one label's octets (without the trailing ".").
void appendLabelText(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t octet : label) {
    switch (octet) {
      case ' ':
      case '"':
      case '\'':
      case '(':
      case ')':
      case '.':
      case ';':
      case '@':
      case '\\':
        out += '\\';
        out += static_cast<char>(octet);
        continue;
      default:
        break;
    }
    if (octet < 0x20 || octet >= 0x7F) {
      appendDecimalEscape(out, octet);
      continue;
    }
    out += static_cast<char>(octet);
  }
}

}  // namespace

bool isFullyQualified(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  size_t backslashes = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

namespace {

// Hands the octets of each label of a name text to `take`, in order, as writeName reads the
// text, and fails as it fails; a label is held in a buffer of its own, so nothing is allocated.
template <typename TakeLabel>
Status forEachLabel(std::string_view name, TakeLabel&& take) {
  if (!isFullyQualified(name)) return Error("dns: domain must be fully qualified");
  if (name == ".") return {};
  uint8_t label[kMaxLabelOctets];
  size_t size = 0;  // of the label so far; only the first kMaxLabelOctets are kept
  auto add = [&](char c) {
    if (size < kMaxLabelOctets) label[size] = static_cast<uint8_t>(c);
    ++size;
  };
  size_t octets = 1;  // the root label's zero octet
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' && i + 3 < name.size() && isAsciiDigit(name[i + 1]) &&
        isAsciiDigit(name[i + 2]) && isAsciiDigit(name[i + 3])) {
      int value = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      add(static_cast<char>(value % 256));
      i += 3;
      continue;
    }
    if (c == '\\' && i + 1 < name.size()) {
      add(name[++i]);
      continue;
    }
    if (c != '.') {
      add(c);
      continue;
    }
    if (size == 0 || size > kMaxLabelOctets) return Error("dns: bad rdata");
    octets += 1 + size;
    if (octets > kMaxNameOctets) return Error("dns: domain name exceeded 255 wire-format octets");
    take(std::span<const uint8_t>(label, size));
    size = 0;
  }
  return {};
}

// The wire form of a name text, uncompressed, in a buffer of the longest name's size.
struct NameOctets {
  uint8_t octets[kMaxNameOctets];
  size_t size = 0;

  std::span<const uint8_t> span() const { return {octets, size}; }
};

Status nameOctets(std::string_view name, NameOctets& out) {
  out.size = 0;
  Status labels = forEachLabel(name, [&](std::span<const uint8_t> label) {
    out.octets[out.size++] = static_cast<uint8_t>(label.size());
    std::copy(label.begin(), label.end(), out.octets + out.size);
    out.size += label.size();
  });
  if (!labels.ok()) return labels;
  out.octets[out.size++] = 0;
  return {};
}

}  // namespace

Status writeName(WireWriter& out, std::string_view name) {
  Status labels = forEachLabel(name, [&](std::span<const uint8_t> label) {
    out.u8(static_cast<uint8_t>(label.size()));
    out.bytes(label);
  });
  if (!labels.ok()) return labels;
  out.u8(0);
  return {};
}

bool equalNames(std::string_view a, std::string_view b) {
  // Texts equal but for letter case stand for equal names, escapes and all: the usual case.
  if (equalIgnoringAsciiCase(octetsOf(a), octetsOf(b))) return true;
  NameOctets aWire, bWire;
  if (!nameOctets(a, aWire).ok() || !nameOctets(b, bWire).ok()) return false;
  // Length octets are below 64, so folding letters never changes them.
  return equalIgnoringAsciiCase(aWire.span(), bWire.span());
}

std::string readName(WireReader& in) {
  std::string text;
  readName(in, text);
  return text;
}

void readName(WireReader& in, std::string& text) {
  std::span<const uint8_t> message = in.message();
  text.clear();
  size_t at = in.position();
  // Until the first pointer the name lies in the part the reader may read; after it, anywhere
  // before the pointer.
  size_t end = in.limit();
  size_t resumeAt = 0;
  bool jumped = false;
  size_t nameOctets = 1;
  int hops = 0;
  while (in.ok()) {
    if (at >= end) {
      // After a pointer the name may only run up to that pointer; reaching it means a loop.
      in.fail(jumped ? "compression pointer loop in domain name"
                     : "overflow unpacking domain name");
      break;
    }
    uint8_t length = message[at];
    if (length == 0) {
      ++at;
      break;
    }
    switch (length & 0xC0) {
      case 0x00: {
        if (end - at - 1 < length) {
          in.fail("overflow unpacking domain name");
          break;
        }
        nameOctets += length + 1;
        if (nameOctets > kMaxNameOctets) {
          in.fail("domain name exceeds 255 octets");
          break;
        }
        appendLabelText(text, message.subspan(at + 1, length));
        text += '.';
        at += 1 + length;
        break;
      }
      case 0xC0: {
        if (end - at < 2) {
          in.fail("overflow unpacking domain name");
          break;
        }
        size_t target = static_cast<size_t>(length & 0x3F) << 8 | message[at + 1];
        if (target >= at) {
          in.fail("bad compression pointer in domain name");
          break;
        }
        if (++hops > kMaxPointerHops) {
          in.fail("too many compression pointers in domain name");
          break;
        }
        if (!jumped) resumeAt = at + 2;
        jumped = true;
        end = at;
        at = target;
        break;
      }
      default:
        in.fail("bad label type in domain name");
        break;
    }
  }
  if (!in.ok()) {
    text.clear();
    return;
  }
  in.seek(jumped ? resumeAt : at);
  if (text.empty()) text += '.';  // the root
}

std::string characterStringText(std::span<const uint8_t> octets) {
  std::string out;
  for (uint8_t octet : octets) {
    if (octet == '"' || octet == '\\') {
      out += '\\';
      out += static_cast<char>(octet);
      continue;
    }
    if (octet < 0x20 || octet > 0x7E) {
      appendDecimalEscape(out, octet);
      continue;
    }
    out += static_cast<char>(octet);
  }
  return out;
}

std::vector<uint8_t> characterStringOctets(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 3 < text.size() && isAsciiDigit(text[i + 1]) &&
        isAsciiDigit(text[i + 2]) && isAsciiDigit(text[i + 3])) {
      int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      out.push_back(static_cast<uint8_t>(value % 256));
      i += 3;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) c = text[++i];
    out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

}  // namespace tamsevo::dns
