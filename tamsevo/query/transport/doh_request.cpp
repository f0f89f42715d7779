/*
 * Turns a packed DNS query into an HTTP GET and judges what comes back. A DohSite works out the
 * URL prefix, its parsed form, the origin and the credentials once, and each query's DohRequests
 * copies from it. The caller sends current(), hands the response to take(), and repeats while
 * take() returns nothing. Both classes keep bare pointers, from requests to site to address, so
 * these must be destroyed in that order.
 */
#include "tamsevo/query/transport/doh_request.h"

#include <string>

#include "tamsevo/base/encoding.h"
#include "tamsevo/log/quote.h"
#include "tamsevo/log/redact.h"
#include "tamsevo/query/transport/http/http_url.h"

namespace tamsevo {
namespace {

constexpr int kMaxRedirects = 10;

// Other 3xx statuses, such as 304, fall through to the status check and fail there.
bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The path as a URL carries it: escapes already in it stay, what may not stand in a path is
// escaped, and "?" or "#" (a query or fragment) ends it.
std::string requestPath(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  // A path of just "?x" is also empty by now, since the cut above removed everything.
  if (path.empty()) return "/";
  std::string out;
  for (char c : path) {
    auto octet = static_cast<uint8_t>(c);
    // The cast matters where char is signed: an octet from 0x80 up would otherwise compare as
    // negative. "%" is not in the list, so "%20" stays as it is and does not become "%2520".
    if (octet <= 0x20 || octet >= 0x7f ||
        std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      appendPercentEscape(out, static_cast<uint8_t>(c));
      continue;
    }
    out += c;
  }
  return out;
}

// The host as a URL carries it: IPv6 in square brackets, its zone's "%" written "%25".
std::string urlHost(const ResolverAddress& address) {
  const std::string& host = address.host;
  // Only an IPv6 literal holds a colon; names and IPv4 addresses pass unchanged. "fe80::1%eth0"
  // becomes "[fe80::1%25eth0]".
  if (host.find(':') == std::string::npos) return host;
  std::string out = "[";
  for (char c : host) {
    if (c == '%') {
      out += "%25";
      continue;
    }
    out += c;
  }
  return out + "]";
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match everywhere and the loop would never end,
// hence the early return.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string percentEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~").find(c) != std::string_view::npos;
    if (plain) {
      out += c;
      continue;
    }
    appendPercentEscape(out, static_cast<uint8_t>(c));
  }
  return out;
}

}  // namespace

std::string dohAddressText(const ResolverAddress& address) {
  std::string text = address.display();
  if (text.starts_with("h3://")) text.replace(0, 2, "https");
  return text;
}

std::optional<std::string> basicAuthorization(const ResolverAddress& address) {
  // A password that is set but empty still counts as user information. A user without a password
  // is encoded as "user:", with the colon kept.
  if (address.user.empty() && !address.password) return std::nullopt;
  return "Basic " + base64Text(address.user + ":" + address.password.value_or(""));
}

Result<std::string> urlOrigin(std::string_view text) {
  auto url = parseHttpUrl(text);
  if (!url.ok()) return url.error();
  return url->origin();
}

Result<std::string> redirectTarget(std::string_view asked, std::string_view location) {
  auto base = parseHttpUrl(asked);
  if (!base.ok()) return base.error();
  auto next = resolveHttpReference(*base, location);
  if (!next.ok()) return wrap("redirect to " + quote(redactPassword(location)), next.error());
  return next->text();
}

std::string dohRequestUrl(const ResolverAddress& address, std::span<const uint8_t> packedQuery) {
  // With an empty query the URL ends in "?dns=", the prefix that DohSite stores.
  return "https://" + urlHost(address) + ":" + std::to_string(address.port) +
         requestPath(address.path) + "?dns=" + base64UrlText(packedQuery);
}

Status checkDohStatus(long status, std::string_view addressText) {
  if (status == 200) return {};
  return Error("expected status 200, got " + std::to_string(status) + " from " +
               std::string(addressText));
}

Result<dns::Message> dohReply(std::span<const uint8_t> body, std::string_view addressText,
                              const std::optional<std::string>& password,
                              const dns::UnpackRules& rules) {
  auto reply = dns::unpack(body, rules);
  if (!reply.ok()) {
    const std::string bodyText(body.begin(), body.end());
    return wrap("unpacking response from " + std::string(addressText) + ": body is " +
                    redactSecret(bodyText, password),
                reply.error());
  }
  // The query went out with ID 0, which a cache-friendly server echoes.
  if (reply->Id != 0) return Error("dns: id mismatch");
  return reply;
}

// Members are initialized in the order the class declares them: urlText_ must stay ahead of url_,
// which parses it. When parsing fails origin_ stays empty, but start() then refuses the site, so
// no redirect is ever compared with it.
DohSite::DohSite(const ResolverAddress& address)
    : address_(&address),
      addressText_(dohAddressText(address)),
      urlText_(dohRequestUrl(address, {})),
      url_(parseHttpUrl(urlText_)),
      authorization_(basicAuthorization(address)) {
  if (url_.ok()) origin_ = url_->origin();
}

Result<DohRequests> DohRequests::start(const DohSite& site, std::span<const uint8_t> packedQuery) {
  if (!site.url_.ok()) {
    return wrap("creating http request to " + site.addressText_, site.url_.error());
  }
  HttpUrl url = *site.url_;
  // Marks where the query's own text begins in the target. For "/dns-query?dns=" that is 15, and
  // everything from there on is copied behind urlText_, so the query is encoded once and both
  // forms of the URL agree.
  const size_t before = url.target.size();
  appendBase64Url(url.target, packedQuery);
  std::string text;
  text.reserve(site.urlText_.size() + url.target.size() - before);
  text.append(site.urlText_).append(url.target, before);
  return DohRequests(site, std::move(url), std::move(text));
}

DohRequests::DohRequests(const DohSite& site, HttpUrl url, std::string text)
    : site_(&site), url_(std::move(url)), asked_{std::move(text), site.authorization_} {}

std::optional<Result<dns::Message>> DohRequests::take(const HttpResponse& response,
                                                      const dns::UnpackRules& rules) {
  const std::string& addressText = site_->addressText_;
  // A redirect status without a Location is judged as a final response and fails as an unexpected
  // status.
  if (!isFollowedRedirect(response.status) || response.location.empty()) {
    if (Status ok = checkDohStatus(response.status, addressText); !ok.ok()) return ok.error();
    return dohReply(response.body, addressText, site_->address_->password, rules);
  }
  const std::string requesting = "requesting " + addressText;
  // Tested before counting, so ten redirects are followed and the eleventh fails.
  if (redirects_ == kMaxRedirects) {
    return wrap(requesting, Error("stopped after " + std::to_string(kMaxRedirects) + " redirects"));
  }
  ++redirects_;
  // The base is the URL asked last, not the first one, so a relative Location resolves correctly
  // in the middle of a chain.
  auto next = redirectTarget(asked_.url, response.location);
  if (!next.ok()) return wrap(requesting, next.error());
  auto url = parseHttpUrl(*next);
  if (!url.ok()) return wrap(requesting, url.error());
  // The credentials go only where the address sent them: to its own scheme, host and port.
  const bool sameOrigin = url->origin() == site_->origin_;
  url_ = std::move(*url);
  // The credentials are taken from the site afresh at each hop, so a chain that leaves the origin
  // and returns to it carries them again.
  asked_ = HttpRequest{std::move(*next), sameOrigin ? site_->authorization_ : std::nullopt};
  return std::nullopt;
}

std::string redactSecret(std::string_view text, const std::optional<std::string>& password) {
  std::string out = redactPassword(text);
  if (!password || password->empty()) return out;
  replaceAll(out, *password, "xxxxx");
  // The raw search misses an escaped password: "p@ss" appears in a URL as "p%40ss".
  replaceAll(out, percentEscaped(*password), "xxxxx");
  return out;
}

}  // namespace tamsevo
