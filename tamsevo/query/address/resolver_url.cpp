/*
 * Splits an address text into URL parts, decodes the escapes in user information and host, and
 * reads port numbers. parseUrl cuts from the outside in: scheme, query and fragment, path, user
 * information, and last host and port through splitHostPort. That order keeps an "@" or ":" in the
 * path from being read as part of the authority. The port stays text until a caller hands it to
 * parsePort, and the checks on host names and IP addresses are left to the caller too.
 */
#include "tamsevo/query/address/resolver_url.h"

#include "tamsevo/base/ascii.h"
#include "tamsevo/base/encoding.h"
#include "tamsevo/log/quote.h"

namespace tamsevo {
namespace {

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
    // Near the end of the text substr gives fewer than three characters, which the size check
    // catches before the digits are read.
    std::string_view escape = text.substr(i, 3);
    if (escape.size() < 3 || hexDigitValue(escape[1]) < 0 || hexDigitValue(escape[2]) < 0) {
      return Error("invalid URL escape " + quote(escape));
    }
    // A first digit below 8 means an ASCII octet: under the host rules "%41" is refused, while
    // "%C3" and "%25" pass.
    if (hostRules && hexDigitValue(escape[1]) < 8 && escape != "%25") {
      return Error("invalid URL escape " + quote(escape));
    }
    out += static_cast<char>(hexDigitValue(escape[1]) * 16 + hexDigitValue(escape[2]));
    i += 2;
  }
  return out;
}

// Leaves out ":", "@", "/" and "%", so escapeUserinfo escapes them and they cannot be mistaken for
// separators or escapes.
bool isUnreservedOrSubDelim(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isHostChar(char c) {
  return isUnreservedOrSubDelim(c) || c == '%' || c == ':' || static_cast<uint8_t>(c) >= 0x80;
}

}  // namespace

// Accepts 0 and leading zeros, so "0053" gives 53. An empty text, as from "host:", is an error and
// does not mean the default port.
Result<uint16_t> parsePort(std::string_view text) {
  std::string quoted = quote(text);
  if (text.empty()) return Error("parsing " + quoted + ": invalid syntax");
  uint32_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (!isAsciiDigit(c)) return Error("parsing " + quoted + ": invalid syntax");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) {
      overflow = true;
      // Held at 65536 so that more digits cannot overflow the 32 bits. The scan goes on because a
      // later non-digit must win: "99999x" is invalid syntax, not out of range.
      value = 65536;
    }
  }
  if (overflow) return Error("parsing " + quoted + ": value out of range");
  return static_cast<uint16_t>(value);
}

bool splitHostPort(std::string_view authority, std::string& host,
                   std::optional<std::string>& port) {
  // Clears any earlier port, so an empty optional means that no colon introduced one. When the
  // result is false, host is left untouched.
  port.reset();
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    // For "[::1]:853" the bracket closes at 4, so three characters from 1 give "::1", and the port
    // becomes "853".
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

Result<UrlParts> parseUrl(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: octets from 0x80 up would compare as negative and be
    // refused as control characters.
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL");
    }
  }
  size_t colon = text.find(':');
  // parseResolverAddress calls this only for text that holds "://", so a colon is found. Refusing
  // position 0 leaves at least one character for scheme[0].
  if (colon == 0) return Error("missing protocol scheme");
  std::string_view scheme = text.substr(0, colon);
  if (!isAsciiLetter(scheme[0])) return Error("invalid scheme " + quote(scheme));
  for (char c : scheme) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      return Error("invalid scheme " + quote(scheme));
    }
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Error("missing \"//\" after scheme " + quote(scheme));
  rest.remove_prefix(2);

  UrlParts parts;
  parts.scheme = toLower(scheme);
  size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    parts.path = rest.substr(slash);
    // Only checks the escapes; the path itself is kept as written.
    auto checked = unescape(parts.path, false);
    if (!checked) return checked.error();
  }

  // The last "@" ends the user information, so in "u:p@ss@host" the password is "p@ss".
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
    // The first colon splits, so later ones belong to the password. "u:@h" has a present but empty
    // password, "u@h" has none.
    if (split != std::string_view::npos) {
      auto password = unescape(userinfo.substr(split + 1), false);
      if (!password) return Error("invalid userinfo");
      parts.password = std::move(*password);
    }
    authority.remove_prefix(at + 1);
  }

  std::string host;
  if (!splitHostPort(authority, host, parts.port)) {
    // splitHostPort fails only for a text that starts with "[", so a missing "]" is one cause and
    // text after it the other.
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
  // In "fe80::1%25eth0" the zone mark is at 7: the address is "fe80::1", and the zone text starts
  // at 10. Without a zone the whole host is decoded here.
  auto address = unescape(std::string_view(host).substr(0, zone), true);
  if (!address) return address.error();
  parts.host = std::move(*address);
  if (zone != std::string::npos) {
    auto zoneText = unescape(std::string_view(host).substr(zone + 3), false);
    if (!zoneText) return zoneText.error();
    // Joined with a single "%", the form that isIpLiteral expects.
    parts.host += "%" + *zoneText;
  }
  return parts;
}

// Undoes the decoding in parseUrl: a user "a@b" becomes "a%40b", which parses back to the same
// user.
std::string escapeUserinfo(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (isUnreservedOrSubDelim(c)) {
      out += c;
      continue;
    }
    appendPercentEscape(out, static_cast<uint8_t>(c));
  }
  return out;
}

}  // namespace tamsevo
