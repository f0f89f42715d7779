/*
 * Parses absolute http and https URLs into the parts a request needs, and works out where a
 * Location header leads. Parsing cuts the text from left to right: scheme, fragment, authority,
 * then path and query, and the first failure ends it. A reference that names its own host goes
 * back through the parser; another one copies the base and replaces only the target. From a parsed
 * base, both ways give a target that starts with a slash and holds no fragment.
 */
#include "tamsevo/query/transport/http/http_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace tamsevo {
namespace {

// The unsigned char matters: std::tolower is undefined for the negative values that octets above
// 0x7f have where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The scheme of a reference (RFC 3986, section 3.1), or empty when it has none.
std::string_view schemeOf(std::string_view text) {
  const size_t colon = text.find(':');
  // In "a/b:c" the slash before the colon is no scheme character, so the loop below rejects it and
  // the text stays a relative reference.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(uint8_t(text[0]))) return {};
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(uint8_t(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return text.substr(0, colon);
}

// The path and query of a reference, without its fragment.
std::string_view withoutFragment(std::string_view text) {
  return text.substr(0, text.find('#'));
}

// Fills the authority, host and port of url from an authority text (user information dropped).
Status parseAuthority(std::string_view authority, HttpUrl& url) {
  // The last '@' counts, so one inside the user information is dropped with it: "u:p@x@host"
  // leaves "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  url.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 address has colons of its own: in "[::1]:8443" only
  // what follows the bracket can be a port.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("unclosed bracket in host");
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error("garbage after the bracketed host");
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error("empty host");
  url.host = lower(host);
  // Only the "25" goes: "fe80::1%25eth0" becomes "fe80::1%eth0". The authority keeps the encoded
  // form, which hostHeader() looks for.
  if (const size_t zone = url.host.find("%25"); zone != std::string::npos) {
    url.host.erase(zone + 1, 2);
  }
  // The caller must have set the scheme already. An empty port, as in "host:", leaves this default
  // in place.
  url.port = url.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit without an error, so comparing the end catches
    // "443x". The range check comes before the cast, which would turn 65536 into 0.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Error("invalid port " + std::string(port));
    }
    url.port = static_cast<uint16_t>(value);
  }
  return {};
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  const bool absolute = path.starts_with('/');
  size_t at = absolute ? 1 : 0;
  bool endsInFolder = false;
  // The bound is inclusive so that a trailing slash yields one last empty segment, which restores
  // the slash: "/a/b/../c/" keeps "a", "c" and "", giving "/a/c/".
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, slash - at);
    endsInFolder = segment == "." || segment == "..";
    if (segment == "..") {
      // With nothing left to remove, ".." is ignored: "/../x" becomes "/x".
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    at = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // "/a/b/.." keeps only "a" but names a folder, so it becomes "/a/".
  if (endsInFolder && !out.ends_with('/')) out += '/';
  return out;
}

// Splits "path?query" at the query.
std::pair<std::string_view, std::string_view> splitQuery(std::string_view target) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  // The query keeps its '?', so callers can join the halves unchanged and tell a bare "?" from no
  // query.
  return {target.substr(0, mark), target.substr(mark)};
}

}  // namespace

std::string HttpUrl::origin() const {
  return scheme + "://" + hostPort();
}

std::string HttpUrl::hostPort() const {
  const std::string bracketed = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return bracketed + ":" + std::to_string(port);
}

std::string HttpUrl::hostHeader() const {
  // A colon before the closing bracket belongs to the address: "[::1]" has no port, "[::1]:8443"
  // has one.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool hasPort =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  std::string bare = hasPort ? authority.substr(0, colon) : authority;
  // A zone only picks the interface on this machine; the peer is named without it.
  if (const size_t zone = bare.find("%25"); bare.starts_with('[') && zone != std::string::npos) {
    bare.erase(zone, bare.find(']') - zone);
  }
  const uint16_t standard = scheme == "https" ? 443 : 80;
  return port == standard ? bare : bare + ":" + std::to_string(port);
}

std::string HttpUrl::text() const {
  return scheme + "://" + authority + target;
}

Result<HttpUrl> parseHttpUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) <= 0x20 || c == 0x7f) return Error("url holds a control or blank");
  }
  HttpUrl url;
  url.scheme = lower(schemeOf(text));
  if (url.scheme.empty()) return Error("url has no scheme");
  if (url.scheme != "http" && url.scheme != "https") {
    return Error("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  // Lowering the scheme does not change its length, so its size still finds the colon in the text
  // as written.
  std::string_view rest = withoutFragment(text.substr(url.scheme.size() + 1));
  if (!rest.starts_with("//")) return Error("url has no host");
  rest.remove_prefix(2);
  const size_t end = std::min(rest.find_first_of("/?"), rest.size());
  if (Status parsed = parseAuthority(rest.substr(0, end), url); !parsed.ok()) {
    return parsed.error();
  }
  const auto [path, query] = splitQuery(rest.substr(end));
  url.target = (path.empty() ? "/" : removeDotSegments(path)) + std::string(query);
  return url;
}

Result<HttpUrl> resolveHttpReference(const HttpUrl& base, std::string_view reference) {
  if (!schemeOf(reference).empty()) return parseHttpUrl(reference);
  if (reference.starts_with("//")) return parseHttpUrl(base.scheme + ":" + std::string(reference));
  for (char c : reference) {
    if (static_cast<uint8_t>(c) <= 0x20 || c == 0x7f) return Error("url holds a control or blank");
  }
  HttpUrl url = base;
  const auto [basePath, baseQuery] = splitQuery(base.target);
  const auto [path, query] = splitQuery(withoutFragment(reference));
  // "?x" replaces only the query; an empty reference or a bare fragment leads to the base's own
  // target.
  if (path.empty()) {
    url.target = std::string(basePath) + std::string(query.empty() ? baseQuery : query);
    return url;
  }
  if (path.starts_with('/')) {
    url.target = removeDotSegments(path) + std::string(query);
    return url;
  }
  // Relative to the folder of the base path.
  const std::string merged =
      std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(path);
  // Base "/a/b" with "../c?x" merges to "/a/../c" and ends as "/c?x".
  url.target = removeDotSegments(merged) + std::string(query);
  return url;
}

}  // namespace tamsevo
