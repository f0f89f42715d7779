#include "tamsevo/query/address/resolver_address.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tamsevo/log/quote.h"
#include "tamsevo/log/redact.h"
#include "tamsevo/query/address/dns_stamp.h"

namespace tamsevo {

namespace {

// ---- IP addresses.

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Four decimal parts of one to three digits, no leading zeros, each at most 255.
bool isIPv4(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (parts < 4) {
    size_t begin = pos;
    int value = 0;
    while (pos < text.size() && isDigit(text[pos]) && pos - begin < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - begin;
    if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
    ++parts;
    if (parts == 4) break;
    if (pos >= text.size() || text[pos] != '.') return false;
    ++pos;
  }
  return pos == text.size();
}

// IPv6 in any standard text form, optionally followed by "%" and a non-empty zone.
bool isIPv6(std::string_view text) {
  size_t percent = text.find('%');
  if (percent != std::string_view::npos && percent + 1 == text.size()) return false;
  if (text.find('\0') != std::string_view::npos) return false;  // inet_pton would stop there
  std::string address(text.substr(0, percent));
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool isIP(std::string_view text) {
  return isIPv4(text) || isIPv6(text);
}

// ---- Host names.

std::string tooLong(std::string_view kind, size_t length, size_t max) {
  return std::string(kind) + " is too long: got " + std::to_string(length) + ", max " +
         std::to_string(max);
}

Error badName(std::string_view kind, std::string_view name, std::string_view inner) {
  return Error("bad " + std::string(kind) + " " + quote(name) + ": " + std::string(inner));
}

// The last label: letters, digits and inner hyphens, not digits alone. Labels are ASCII here:
// names with other characters have been through IDNA.
std::optional<Error> checkTopLevelLabel(std::string_view label) {
  constexpr std::string_view kind = "top-level domain name label";
  if (label.empty()) return badName(kind, label, std::string(kind) + " is empty");
  if (label.size() > 63) return badName(kind, label, tooLong(kind, label.size(), 63));
  bool digitsOnly = true;
  for (size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    bool edge = i == 0 || i + 1 == label.size();
    if (!isLetter(c) && !isDigit(c) && (edge || c != '-')) {
      auto rune = static_cast<char32_t>(static_cast<uint8_t>(c));
      return badName(kind, label, "bad " + std::string(kind) + " rune " + quoteRune(rune));
    }
    digitsOnly = digitsOnly && isDigit(c);
  }
  if (digitsOnly) return badName(kind, label, "all octets are numeric");
  return std::nullopt;
}

struct Idn2Free {
  void operator()(uint8_t* p) const { idn2_free(p); }
};
using Idn2String = std::unique_ptr<uint8_t, Idn2Free>;

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// One run of libidn2's lookup conversion; the error is the library's own text.
Result<std::string> idnaLookup(const std::string& text, int flags) {
  uint8_t* converted = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()), &converted, flags);
  Idn2String owner(converted);
  if (rc != IDN2_OK) return Error(idn2_strerror(rc));
  return std::string(reinterpret_cast<const char*>(converted));
}

// The length of the UTF-8 sequence that a lead octet starts (1 for anything else).
size_t utf8Length(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether the label holds a character that the UTS #46 mapping removes without a trace (a soft
// hyphen, a zero-width space, a variation selector): alone, such a character maps to nothing.
bool holdsIgnoredCharacter(std::string_view label) {
  for (size_t i = 0; i < label.size();) {
    const size_t length = std::min(utf8Length(static_cast<uint8_t>(label[i])), label.size() - i);
    if (length > 1) {
      auto alone = idnaLookup(std::string(label.substr(i, length)), IDN2_NONTRANSITIONAL);
      if (alone.ok() && alone->empty()) return true;
    }
    i += length;
  }
  return false;
}

// The IDNA ("xn--") form of a label that holds non-ASCII characters, by the UTS #46 mapping (so
// letter case is folded). A character that the mapping would drop fails the label instead, with
// the text of the converter that refuses it (IDNA2008 without the mapping).
Result<std::string> idnaLabel(std::string_view label) {
  const std::string text(label);
  auto converted = idnaLookup(text, IDN2_NONTRANSITIONAL);
  if (!converted.ok() || !holdsIgnoredCharacter(label)) return converted;
  auto strict = idnaLookup(text, IDN2_NFC_INPUT | IDN2_NO_TR46);
  if (!strict.ok()) return strict.error();
  return Error("a character would be dropped from the label");
}

// The name with each label that holds non-ASCII characters in its IDNA form; ASCII labels stay
// exactly as they are.
Result<std::string> idnaName(std::string_view name) {
  std::string out;
  for (;;) {
    const size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (isAscii(label)) {
      out += label;
    } else {
      auto converted = idnaLabel(label);
      if (!converted.ok()) return converted.error();
      out += *converted;
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<std::string> validateHostName(std::string_view host) {
  constexpr std::string_view kind = "domain name";
  std::string ascii(host);
  // Only labels with non-ASCII characters go through IDNA; the others keep their exact form.
  if (!isAscii(host)) {
    auto converted = idnaName(host);
    if (!converted.ok()) return badName(kind, host, converted.error().message());
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return badName(kind, host, std::string(kind) + " is empty");
  if (ascii.size() > 253) return badName(kind, host, tooLong(kind, ascii.size(), 253));
  std::string_view rest = ascii;
  for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    constexpr std::string_view labelKind = "domain name label";
    std::string_view label = rest.substr(0, dot);
    if (label.empty()) {
      return badName(kind, host, badName(labelKind, label, "domain name label is empty").message());
    }
    if (label.size() > 63) {
      return badName(kind, host,
                     badName(labelKind, label, tooLong(labelKind, label.size(), 63)).message());
    }
    rest.remove_prefix(dot + 1);
  }
  if (auto error = checkTopLevelLabel(rest)) return badName(kind, host, error->message());
  return ascii;
}

namespace {

// ---- Ports, URLs and the address table.

uint16_t defaultPort(TransportKind kind) {
  switch (kind) {
    case TransportKind::PlainUdp:
    case TransportKind::PlainTcp:
      return 53;
    case TransportKind::Tls:
    case TransportKind::Quic:
      return 853;
    case TransportKind::Https:
    case TransportKind::H3:
    case TransportKind::DnsCrypt:
      return 443;
  }
  return 0;
}

std::optional<TransportKind> kindOfScheme(std::string_view scheme) {
  if (scheme == "udp") return TransportKind::PlainUdp;
  if (scheme == "tcp") return TransportKind::PlainTcp;
  if (scheme == "tls") return TransportKind::Tls;
  if (scheme == "https") return TransportKind::Https;
  if (scheme == "h3") return TransportKind::H3;
  if (scheme == "quic") return TransportKind::Quic;
  return std::nullopt;
}

// A decimal number from 0 to 65535.
Result<uint16_t> parsePort(std::string_view text) {
  std::string quoted = quote(text);
  if (text.empty()) return Error("parsing " + quoted + ": invalid syntax");
  uint32_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (!isDigit(c)) return Error("parsing " + quoted + ": invalid syntax");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) {
      overflow = true;
      value = 65536;
    }
  }
  if (overflow) return Error("parsing " + quoted + ": value out of range");
  return static_cast<uint16_t>(value);
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding. In a host name only escapes of non-ASCII octets and of "%" itself are
// allowed, except in an IPv6 zone, which may escape anything.
Result<std::string> unescape(std::string_view text, bool hostRules) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    std::string_view escape = text.substr(i, 3);
    if (escape.size() < 3 || hexValue(escape[1]) < 0 || hexValue(escape[2]) < 0) {
      return Error("invalid URL escape " + quote(escape));
    }
    if (hostRules && hexValue(escape[1]) < 8 && escape != "%25") {
      return Error("invalid URL escape " + quote(escape));
    }
    out += static_cast<char>(hexValue(escape[1]) * 16 + hexValue(escape[2]));
    i += 2;
  }
  return out;
}

bool isUnreservedOrSubDelim(char c) {
  return isLetter(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isHostChar(char c) {
  return isUnreservedOrSubDelim(c) || c == '%' || c == ':' || static_cast<uint8_t>(c) >= 0x80;
}

// The parts of an address text; host and port still as written.
struct AddressParts {
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::string> port;
  std::string path;
};

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address. Gives false for a
// bracket that is not closed or is followed by something other than a port.
bool splitHostPort(std::string_view authority, std::string& host,
                   std::optional<std::string>& port) {
  port.reset();
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    host = authority.substr(1, close - 1);
    if (!rest.empty()) port = std::string(rest.substr(1));
    return true;
  }
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || authority.find(':', colon + 1) != std::string_view::npos) {
    host = authority;  // no port, or a bare IPv6 address
    return true;
  }
  host = authority.substr(0, colon);
  port = std::string(authority.substr(colon + 1));
  return true;
}

// "scheme://[user[:password]@]host[:port][/path][?query][#fragment]" (RFC 3986 shape).
Result<AddressParts> parseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL");
    }
  }
  size_t colon = text.find(':');
  if (colon == 0) return Error("missing protocol scheme");
  std::string_view scheme = text.substr(0, colon);
  if (!isLetter(scheme[0])) return Error("invalid scheme " + quote(scheme));
  for (char c : scheme) {
    if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return Error("invalid scheme " + quote(scheme));
    }
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Error("missing \"//\" after scheme " + quote(scheme));
  rest.remove_prefix(2);

  AddressParts parts;
  parts.scheme = toLower(scheme);
  size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    parts.path = rest.substr(slash);
    auto checked = unescape(parts.path, false);
    if (!checked) return checked.error();
  }

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!isUnreservedOrSubDelim(c) && c != '%' && c != ':' && c != '@') {
        return Error("invalid userinfo");
      }
    }
    // The escape at fault is not named: it may be part of the password.
    size_t split = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, split), false);
    if (!user) return Error("invalid userinfo");
    parts.user = std::move(*user);
    if (split != std::string_view::npos) {
      auto password = unescape(userinfo.substr(split + 1), false);
      if (!password) return Error("invalid userinfo");
      parts.password = std::move(*password);
    }
    authority.remove_prefix(at + 1);
  }

  std::string host;
  if (!splitHostPort(authority, host, parts.port)) {
    if (authority.find(']') == std::string_view::npos) return Error("missing ']' in host");
    return Error("unexpected text after ']' in host " + quote(authority));
  }
  for (char c : host) {
    if (!isHostChar(c)) {
      return Error("invalid character " + quote(std::string_view(&c, 1)) + " in host name");
    }
  }
  // An IPv6 zone is written "%25zone" in a URL; its own text may be escaped freely.
  size_t zone = authority.starts_with('[') ? host.find("%25") : std::string::npos;
  auto address = unescape(std::string_view(host).substr(0, zone), true);
  if (!address) return address.error();
  parts.host = std::move(*address);
  if (zone != std::string::npos) {
    auto zoneText = unescape(std::string_view(host).substr(zone + 3), false);
    if (!zoneText) return zoneText.error();
    parts.host += "%" + *zoneText;
  }
  return parts;
}

// The host as given (no brackets) must be an IP address or a valid name; gives the host in
// the form to connect to.
Result<std::string> checkHost(const std::string& host) {
  if (isIP(host)) return host;
  auto name = validateHostName(host);
  if (!name) return wrap("invalid address " + host, name.error());
  return name;
}

Result<ResolverAddress> parseParts(const AddressParts& parts) {
  std::optional<uint16_t> port;
  if (parts.port) {
    auto parsed = parsePort(*parts.port);
    if (!parsed) return wrap("invalid port " + *parts.port, parsed.error());
    port = *parsed;
  }
  auto host = checkHost(parts.host);
  if (!host) return host.error();
  auto kind = kindOfScheme(parts.scheme);
  if (!kind) return Error("unsupported url scheme: " + parts.scheme);

  ResolverAddress address;
  address.kind = *kind;
  address.scheme = parts.scheme;
  address.user = parts.user;
  address.password = parts.password;
  address.host = std::move(*host);
  address.port = port.value_or(defaultPort(*kind));
  if (*kind == TransportKind::Https || *kind == TransportKind::H3) address.path = parts.path;
  return address;
}

// A stamp's server address: an IP with an optional port, or for the TLS kinds nothing.
Result<ResolverAddress> addressFromStamp(const DnsStamp& stamp) {
  std::optional<std::string> portText;
  std::string ip;
  if (!splitHostPort(stamp.serverAddress, ip, portText)) ip = stamp.serverAddress;
  Error badServer("invalid server stamp address " + stamp.serverAddress);
  std::optional<uint16_t> port;
  if (portText) {
    auto parsed = parsePort(*portText);
    if (!parsed) return badServer;
    port = *parsed;
  }
  // The TLS kinds take host and port from the provider name and may lack a server address.
  std::string tlsScheme;
  switch (stamp.protocol) {
    case StampProtocol::Plain:
    case StampProtocol::DnsCrypt:
      break;
    case StampProtocol::DoH:
      tlsScheme = "https";
      break;
    case StampProtocol::DoT:
      tlsScheme = "tls";
      break;
    case StampProtocol::DoQ:
      tlsScheme = "quic";
      break;
  }
  bool tlsKind = !tlsScheme.empty();
  if (!(tlsKind && ip.empty()) && !isIP(ip)) return badServer;

  ResolverAddress address;
  if (!tlsKind) {
    address.kind =
        stamp.protocol == StampProtocol::Plain ? TransportKind::PlainUdp : TransportKind::DnsCrypt;
    address.scheme = stamp.protocol == StampProtocol::Plain ? "udp" : "sdns";
    address.host = ip;
    address.port = port.value_or(defaultPort(address.kind));
    address.fixedIps = {ip};
    address.providerName = stamp.providerName;
    address.serverPublicKey = stamp.serverPublicKey;
    return address;
  }
  AddressParts parts;
  parts.scheme = tlsScheme;
  if (!splitHostPort(stamp.providerName, parts.host, parts.port)) {
    parts.host = stamp.providerName;
  }
  // A DoH path is absolute; a stamp may carry it without its leading "/".
  parts.path = stamp.path.empty() || stamp.path[0] == '/' ? stamp.path : "/" + stamp.path;
  auto parsed = parseParts(parts);
  if (!parsed) return parsed;
  parsed->providerName = parsed->host;
  parsed->certificateHashes = stamp.hashes;
  if (!ip.empty()) parsed->fixedIps = {ip};
  return parsed;
}

// Percent-escapes what may not stand in the user information of a URL.
std::string escapeUserinfo(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (isUnreservedOrSubDelim(c)) {
      out += c;
      continue;
    }
    out += '%';
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += kHex[static_cast<uint8_t>(c) >> 4];
    out += kHex[static_cast<uint8_t>(c) & 0xf];
  }
  return out;
}

}  // namespace

Result<ResolverAddress> parseResolverAddress(std::string_view text) {
  if (text.find("://") == std::string_view::npos) {
    // A host with an optional port, read as if "udp://" stood before it.
    AddressParts parts;
    parts.scheme = "udp";
    if (!splitHostPort(text, parts.host, parts.port)) parts.host = text;
    auto parsed = parseParts(parts);
    // Such an address has no user information: "user:password@host" fails as a host and port,
    // and the texts that name its pieces must not show the password.
    if (!parsed) {
      return Error(redactPasswordPieces(parsed.error().message(), schemelessPassword(text)));
    }
    return parsed;
  }
  auto parts = parseUrl(text);
  if (!parts) return wrap("failed to parse " + redactPassword(text), parts.error());
  if (parts->scheme != "sdns") return parseParts(*parts);
  auto stamp = decodeDnsStamp(text);
  if (!stamp) return wrap("failed to parse " + redactPassword(text), stamp.error());
  Status usable = checkStampFields(*stamp);
  if (!usable) return wrap("failed to parse " + redactPassword(text), usable.error());
  return addressFromStamp(*stamp);
}

std::string ResolverAddress::hostPort() const {
  std::string port = std::to_string(this->port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string ResolverAddress::display() const {
  switch (kind) {
    case TransportKind::PlainUdp:
    case TransportKind::DnsCrypt:
      return hostPort();
    case TransportKind::PlainTcp:
      return "tcp://" + hostPort();
    case TransportKind::Tls:
      return "tls://" + hostPort();
    case TransportKind::Quic:
      return "quic://" + hostPort();
    case TransportKind::Https:
    case TransportKind::H3:
      break;
  }
  std::string url = "https://";
  if (!user.empty() || password) {
    url += escapeUserinfo(user);
    if (password) url += ":xxxxx";
    url += "@";
  }
  return url + hostPort() + path;
}

}  // namespace tamsevo
