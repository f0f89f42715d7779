/*
 * Checks a map's domain names and output paths, and answers with an error text or an empty Status.
 * checkDomain goes from coarse to fine: it first turns away URLs, blanks and addresses with a
 * message of their own, then measures the labels as DNS would encode them. checkDistinctOutputs
 * compares the output paths pair by pair.
 */
#include "tamsevo/map/map_inputs.h"

#include <cctype>

#include "tamsevo/base/ip_text.h"
#include "tamsevo/log/quote.h"
#include "tamsevo/platform/files.h"

namespace tamsevo {
namespace {

constexpr size_t kMaxLabelOctets = 63;
constexpr size_t kMaxNameOctets = 255;

// An IP address, with or without a port, as a resolver address is written.
bool looksLikeAddress(std::string_view text) {
  if (parseIPv4(text) || parseIPv6(text)) return true;
  // A bracket closed anywhere later is enough; what stands inside is not parsed.
  if (text.starts_with('[')) return text.find("]") != std::string_view::npos;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  for (char c : text.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // Only an IPv4 address may precede the port here, so "example:53" is not taken for an address.
  return parseIPv4(text.substr(0, colon)).has_value();
}

}  // namespace

Status checkDomain(std::string_view domain) {
  auto bad = [&](const std::string& why) {
    return Error("invalid domain " + quote(std::string(domain)) + ": " + why);
  };
  if (domain.empty()) return bad("it is empty");
  if (domain.find("://") != std::string_view::npos) return bad("it is a URL, not a domain name");
  // Octets a name may hold, but no one types: a pasted control sequence or a stray blank.
  for (char c : domain) {
    // Where char is signed, octets from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto octet = static_cast<unsigned char>(c);
    if (octet <= ' ' || octet == 0x7f) return bad("it holds a blank or a control character");
  }
  if (looksLikeAddress(domain)) {
    return bad("it is an address, not a domain name (the domain comes before the resolver)");
  }
  // The root name has to leave early, since the loop would report its dot as an empty label.
  if (domain == ".") return {};
  // Label by label, the escapes read as writeName reads them: "\DDD" and "\X" are one octet.
  size_t wire = 1;  // the root's empty label
  size_t label = 0;
  // Runs one step past the end so that the last label is closed like the others. "a.bc" gives 1 +
  // 2 + 3 = 6 octets, and so does "a.bc.".
  for (size_t i = 0; i <= domain.size(); ++i) {
    const bool end = i == domain.size();
    if (end || domain[i] == '.') {
      if (end && label == 0 && i > 0) break;  // a final dot ends the name
      if (label == 0) return bad("it has an empty label");
      if (label > kMaxLabelOctets) {
        return bad("it has a label of " + std::to_string(label) + " octets (at most " +
                   std::to_string(kMaxLabelOctets) + ")");
      }
      wire += 1 + label;
      label = 0;
      continue;
    }
    if (domain[i] == '\\' && i + 1 < domain.size()) {
      const bool decimal = i + 3 < domain.size() &&
                           std::isdigit(static_cast<unsigned char>(domain[i + 1])) &&
                           std::isdigit(static_cast<unsigned char>(domain[i + 2])) &&
                           std::isdigit(static_cast<unsigned char>(domain[i + 3]));
      // Skips the escaped characters, so an escaped dot does not end the label and the whole
      // escape adds one octet below.
      i += decimal ? 3 : 1;
    }
    ++label;
  }
  if (wire > kMaxNameOctets) {
    return bad("it is " + std::to_string(wire) + " octets long in DNS form (at most " +
               std::to_string(kMaxNameOctets) + ")");
  }
  return {};
}

Status checkDistinctOutputs(const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    // An empty path takes no part, so several outputs may be left empty.
    if (outputs[i].second.empty()) continue;
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (outputs[j].second.empty()) continue;
      if (canonicalPath(outputs[i].second) == canonicalPath(outputs[j].second)) {
        return Error(outputs[i].first + " and " + outputs[j].first + " name one file, " +
                     quote(outputs[j].second) + ": each output needs a file of its own");
      }
    }
  }
  return {};
}

}  // namespace tamsevo
