// An HTTP/2 client session (RFC 9113) through nghttp2, apart from its I/O: many GETs at once on
// one connection, each a stream of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/transport/http/http_connection.h"
#include "tamsevo/query/transport/http/http_url.h"

struct nghttp2_session;

namespace tamsevo {

class Http2Session {
 public:
  // How a stream ended: its complete response, or why there is none.
  struct Ended {
    int32_t stream = 0;
    Result<HttpResponse> response;
    bool headersDone = false;  // the response's final header block had arrived
  };

  // A session whose first output is the connection preface and SETTINGS.
  static Result<std::unique_ptr<Http2Session>> make();
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Begins a GET with the headers DNS over HTTPS sends (Accept, and Authorization when given)
  // as a new stream; its octets wait in the output. nghttp2 holds a stream back while the peer's
  // limit of concurrent streams is reached.
  Result<int32_t> startGet(const HttpUrl& url, const std::optional<std::string>& authorization);
  // Gives up on a stream: it is reset, and told in no later ended().
  void cancel(int32_t stream);
  // Appends what is to be sent now to out.
  Status takeOutput(std::string& out);
  // Reads octets the peer sent. An error ends the whole session; streams that ended while
  // reading are in ended() either way.
  Status feed(std::span<const uint8_t> data);
  // Moves the streams that ended since the last call into `ended` (emptied first), in the order
  // they ended.
  void takeEnded(std::vector<Ended>& ended);

  // Whether the final header block of the stream's response has arrived.
  bool headersDone(int32_t stream) const;
  // Streams begun and not ended yet.
  size_t active() const { return streams_.size(); }
  // How many streams the peer lets be open at once: as its SETTINGS say, 100 until they came.
  size_t streamLimit() const;
  // Whether new streams may still begin: the peer sent no GOAWAY and the session reads on.
  bool reusable() const;

 private:
  struct Stream {
    int32_t id = 0;
    HttpResponse response;
    bool headersDone = false;
  };

  Http2Session() = default;
  Stream* find(int32_t stream);
  // Lets the stream go; the last one takes its place.
  void remove(Stream& stream);

  friend struct Http2Callbacks;  // nghttp2's callbacks, in the source

  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  // Few at once (what the peer allows): a list searched in place beats a map's allocations.
  std::vector<Stream> streams_;
  std::vector<Ended> ended_;
  bool goaway_ = false;
};

}  // namespace tamsevo
