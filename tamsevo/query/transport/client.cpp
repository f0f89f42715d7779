#include "tamsevo/query/transport/client.h"

#include "tamsevo/log/notice.h"

namespace tamsevo {

Error noteTimeout(Error error, const std::string& address, const char* proto) {
  if (error.isTimeout()) {
    logNotice("ERROR", "response received",
              {{"addr", address}, {"proto", proto}, {"status", error.message()}});
  }
  return error;
}

}  // namespace tamsevo
