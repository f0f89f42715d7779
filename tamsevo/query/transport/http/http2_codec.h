// HTTP/2 (RFC 9113) through nghttp2: one client session per connection, one stream per GET.
#pragma once

#include <memory>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/http/http_codec.h"

namespace tamsevo {

// A codec for one HTTP/2 connection; its first output is the connection preface and SETTINGS.
Result<std::unique_ptr<HttpCodec>> makeHttp2Codec();

}  // namespace tamsevo
