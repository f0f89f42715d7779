#include "tamsevo/cli/redact.h"

namespace tamsevo {

std::string redactPassword(std::string_view text) {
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
    out.append("xxxxx");
    out.append(authority.substr(at));
    pos = authority_end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tamsevo
