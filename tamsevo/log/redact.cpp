#include "tamsevo/log/redact.h"

#include "tamsevo/log/quote.h"

namespace tamsevo {
namespace {

constexpr std::string_view kHidden = "xxxxx";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string_view schemelessPassword(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon > at) return {};
  return address.substr(colon + 1, at - colon - 1);
}

std::string redactPassword(std::string_view text) {
  if (text.find("://") == std::string_view::npos) {
    std::string_view password = schemelessPassword(text);
    if (password.empty()) return std::string(text);
    const size_t begin = static_cast<size_t>(password.data() - text.data());
    std::string out(text.substr(0, begin));
    out += kHidden;
    out += text.substr(begin + password.size());
    return out;
  }
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    size_t authority_begin = scheme_end + 3;
    size_t authority_end = text.find_first_of("/?#", authority_begin);
    if (authority_end == std::string_view::npos) authority_end = text.size();
    std::string_view authority = text.substr(authority_begin, authority_end - authority_begin);
    // The host follows the last "@"; a ":" before it starts the password.
    size_t at = authority.rfind('@');
    size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.find(':');
    if (colon == std::string_view::npos || colon > at) {
      out.append(text.substr(pos, authority_end - pos));
      pos = authority_end;
      continue;
    }
    out.append(text.substr(pos, authority_begin + colon + 1 - pos));
    out.append(kHidden);
    out.append(authority.substr(at));
    pos = authority_end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redactPasswordPieces(std::string_view text, std::string_view password) {
  std::string out(text);
  if (password.empty()) return out;
  const std::string hidden = std::string(kHidden) + "@";
  replaceAll(out, std::string(password) + "@", hidden);
  // As it stands inside a quoted literal, escapes and all.
  const std::string quoted = quote(std::string(password) + "@");
  replaceAll(out, std::string_view(quoted).substr(1, quoted.size() - 2), hidden);
  return out;
}

}  // namespace tamsevo
