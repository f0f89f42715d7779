/*
 * Logs time-outs and skipped datagrams for DNS clients, with the caller's NoticeStyle deciding the
 * wording or whether a line appears.
 */
#include "tamsevo/query/transport/client.h"

#include "tamsevo/log/notice.h"

namespace tamsevo {

Error noteTimeout(NoticeStyle style, Error error, const std::string& address, const char* proto) {
  // Other failures pass through unlogged, so any error can be handed in.
  if (!error.isTimeout()) return error;
  // Style changes only the message; level and fields stay the same.
  logNotice("ERROR", style == NoticeStyle::Fixed ? "response received" : "no reply in time",
            {{"addr", address}, {"proto", proto}, {"status", error.message()}});
  return error;
}

void noteSkipped(NoticeStyle style, const std::string& address, const char* proto,
                 const std::string& what) {
  if (style == NoticeStyle::Fixed) return;
  logNotice("WARN", "skipped " + what, {{"addr", address}, {"proto", proto}});
}

}  // namespace tamsevo
