// The framing of one HTTP connection apart from its I/O: it turns a GET into octets to send and
// the octets received into the response. HTTP/1.1 and HTTP/2 are its two kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/http/http_connection.h"
#include "tamsevo/query/transport/http/http_url.h"

namespace tamsevo {

// One connection's HTTP framing, one GET at a time.
class HttpCodec {
 public:
  virtual ~HttpCodec() = default;
  // Begins a GET for url with the headers DNS over HTTPS sends: Accept, and Authorization
  // when given. Its octets wait in the output.
  virtual Status startGet(const HttpUrl& url, const std::optional<std::string>& authorization) = 0;
  // Appends what is to be sent now to out.
  virtual Status takeOutput(std::string& out) = 0;
  // Reads octets the peer sent.
  virtual Status feed(std::span<const uint8_t> data) = 0;
  // The peer ended the connection; an error unless that completes the response.
  virtual Status peerClosed() = 0;
  // Whether the response to the GET is complete.
  virtual bool done() const = 0;
  // Whether the response's final header block has arrived.
  virtual bool headersDone() const = 0;
  // The complete response; the codec is ready for the next GET when reusable.
  virtual HttpResponse takeResponse() = 0;
  // Whether another GET may follow on this connection.
  virtual bool reusable() const = 0;
};

}  // namespace tamsevo
