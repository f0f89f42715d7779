#include "tamsevo/log/notice.h"

#include "tamsevo/log/quote.h"
#include "tamsevo/log/run_log.h"

namespace tamsevo {
namespace {

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  std::string nonAscii;
  for (unsigned char c : value) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80) nonAscii += static_cast<char>(c);
  }
  // Beyond ASCII, a text that its quoted form shows differently holds something unprintable.
  return !nonAscii.empty() && quote(nonAscii) != "\"" + nonAscii + "\"";
}

}  // namespace

std::string formatNotice(std::string_view level, std::string_view message,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string line(level);
  line += ' ';
  line += message;
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += needsQuoting(value) ? quote(value) : value;
  }
  return line;
}

void logNotice(std::string_view level, std::string_view message,
               const std::vector<std::pair<std::string, std::string>>& fields) {
  logText(formatNotice(level, message, fields) + "\n");
}

}  // namespace tamsevo
