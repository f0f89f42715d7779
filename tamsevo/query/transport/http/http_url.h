// The http and https URLs that a DNS-over-HTTPS client asks for: parsing, origins, and the
// targets that redirects lead to (RFC 3986).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tamsevo/base/result.h"

namespace tamsevo {

// An absolute http or https URL, split as a request needs it.
struct HttpUrl {
  std::string scheme;     // "http" or "https"
  std::string authority;  // as written, without user information: host, brackets, port
  std::string host;       // no brackets, in lower case; an IPv6 zone's "%25" decoded to "%"
  uint16_t port = 0;      // the written port, or the scheme's default
  std::string target;     // the path (at least "/") and any "?query"; never a fragment

  // "scheme://host:port" in lower case, an IPv6 host in square brackets.
  std::string origin() const;
  // "host:port", an IPv6 host in square brackets, as a dial names it.
  std::string hostPort() const;
  // The host as Host and :authority name it: the authority without the scheme's default port
  // and without an IPv6 zone.
  std::string hostHeader() const;
  // The URL again: scheme, authority and target.
  std::string text() const;
};

// Parses an absolute http or https URL; user information is dropped.
Result<HttpUrl> parseHttpUrl(std::string_view text);

// The URL that reference (a Location header: absolute, or relative to base) leads to.
Result<HttpUrl> resolveHttpReference(const HttpUrl& base, std::string_view reference);

}  // namespace tamsevo
