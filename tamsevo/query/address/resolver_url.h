// Resolver addresses as URLs: splitting the text into its parts, ports, and the escapes of the
// user information.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsevo/base/result.h"

namespace tamsevo {

// The parts of an address text; host and port still as written.
struct UrlParts {
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::string> port;
  std::string path;
};

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address. Gives false for a
// bracket that is not closed or is followed by something other than a port.
bool splitHostPort(std::string_view authority, std::string& host, std::optional<std::string>& port);

// Splits "scheme://[user[:password]@]host[:port][/path][?query][#fragment]" (RFC 3986 shape):
// the scheme in lower case, the user information and host percent-decoded, query and fragment
// dropped.
Result<UrlParts> parseUrl(std::string_view text);

// A decimal number from 0 to 65535.
Result<uint16_t> parsePort(std::string_view text);

// Percent-escapes what may not stand in the user information of a URL.
std::string escapeUserinfo(std::string_view text);

}  // namespace tamsevo
