// The DNS-over-HTTPS request rules (RFC 8484), apart from the connection: the GET request's URL
// and credentials, where redirects lead, and the response's status and body turned into the
// reply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamsevo/base/result.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/transport/http/http_connection.h"
#include "tamsevo/query/transport/http/http_url.h"

namespace tamsevo {

// The URL of the GET request for a packed query: "https://", the host with its port, the
// address's path ("/" when empty) and the single parameter "dns". The user information is left
// out: it travels as basic authentication, so the password never reaches the URL text.
std::string dohRequestUrl(const ResolverAddress& address, std::span<const uint8_t> packedQuery);

// The address as a DNS-over-HTTPS client names it in texts: with the scheme "https" also for
// HTTP/3, any password written "xxxxx".
std::string dohAddressText(const ResolverAddress& address);

// The value of the "Authorization" header (HTTP basic authentication) when the address carries
// user information.
std::optional<std::string> basicAuthorization(const ResolverAddress& address);

// "scheme://host:port" of an absolute http or https URL, in lower case, with the scheme's
// default port when it has none.
Result<std::string> urlOrigin(std::string_view url);

// The absolute URL that a redirect's Location header leads to from the URL asked; only http
// and https are followed.
Result<std::string> redirectTarget(std::string_view asked, std::string_view location);

// Fails with "expected status 200, got %d from %s" unless the status is 200.
Status checkDohStatus(long status, std::string_view addressText);

// Unpacks a response body: "unpacking response from %s: body is %s: %w" when it is no DNS
// message (the body's text with the password hidden), "dns: id mismatch" when its ID is not 0.
Result<dns::Message> dohReply(std::span<const uint8_t> body, std::string_view addressText,
                              const std::optional<std::string>& password,
                              const dns::UnpackRules& rules = {});

// What the requests of every query to one resolver share, worked out once: how texts name the
// resolver, where its GETs go (the URL without the query's own text) and its credentials.
class DohSite {
 public:
  // The address must outlive the site.
  explicit DohSite(const ResolverAddress& address);

  const ResolverAddress& address() const { return *address_; }
  // The address as texts name it, password hidden.
  const std::string& addressText() const { return addressText_; }

 private:
  friend class DohRequests;

  const ResolverAddress* address_;
  std::string addressText_;
  std::string urlText_;  // "https://host:port/path?dns=", the query's base64url to follow
  Result<HttpUrl> url_;  // the same parsed, or why it cannot be asked
  std::string origin_;   // where the credentials may go
  std::optional<std::string> authorization_;
};

// The requests of one query: the GET for it, then the GETs that followed redirects lead to
// (at most ten), the credentials going only to the address's own origin.
class DohRequests {
 public:
  // The first GET, or "creating http request to %s: ..." when the site's URL cannot be asked.
  // The site must outlive the requests.
  static Result<DohRequests> start(const DohSite& site, std::span<const uint8_t> packedQuery);

  // The GET to send now, and its URL parsed.
  const HttpRequest& current() const { return asked_; }
  const HttpUrl& currentUrl() const { return url_; }
  // Takes the response to current(): the query's outcome (the reply with ID 0, or what the
  // response means as an error), or nothing when it redirects and current() is the next GET.
  std::optional<Result<dns::Message>> take(const HttpResponse& response,
                                           const dns::UnpackRules& rules);

 private:
  DohRequests(const DohSite& site, HttpUrl url, std::string text);

  const DohSite* site_;
  HttpUrl url_;
  HttpRequest asked_;
  int redirects_ = 0;
};

// A library's text with the password hidden: every URL's password and every occurrence of the
// password itself, raw or percent-escaped, written "xxxxx".
std::string redactSecret(std::string_view text, const std::optional<std::string>& password);

}  // namespace tamsevo
