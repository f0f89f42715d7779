// HTTP/1.1 (RFC 9112) as a DNS-over-HTTPS client speaks it: a GET request writer and a
// response reader for bodies of a given length, chunked, or ended by the connection's end.
#pragma once

#include <memory>

#include "tamsevo/query/transport/http/http_codec.h"

namespace tamsevo {

// A codec for one HTTP/1.1 connection.
std::unique_ptr<HttpCodec> makeHttp1Codec();

}  // namespace tamsevo
