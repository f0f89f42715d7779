// HTTP/3 (nghttp3) over the QUIC connection core, for DNS over HTTPS: one GET at a time on a
// kept connection to the resolver's origin, and one more kept connection per origin that
// redirects lead to.
#pragma once

#include <nghttp3/nghttp3.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/query/transport/http/http_connection.h"
#include "tamsevo/query/transport/http/http_url.h"
#include "tamsevo/query/transport/quic/quic_connection.h"

namespace tamsevo {

// An HTTP client that speaks HTTP/3 alone ("h3"); the QUIC handshake happens at the first GET.
class H3Connection final : public HttpConnection, private QuicStreams {
 public:
  // Sets up a UDP socket to the resolver's endpoints; fails with "initializing http transport:
  // HTTP1/1 and HTTP2 are not supported by this upstream" when none can be set up. The
  // resumption state belongs to the DNS client and outlives each HTTP client it makes.
  static Result<std::unique_ptr<H3Connection>> open(HttpSettings settings,
                                                    std::shared_ptr<QuicResumption> resumption);
  ~H3Connection() override;

  // Without a deadline of the caller's, a request still ends within 10 seconds. A request sent
  // as early data and answered 425 (Too Early) is sent once more after the handshake. A URL of
  // another origin goes over a connection of its own, opened at its first request: the host's
  // name resolved, its certificate checked for that name with the same trust and pins, and never
  // early data on that first connection.
  Result<HttpResponse> get(const HttpRequest& request, RequestDeadline deadline) override;
  // True once a connection that had been usable was closed or reset by the server, or the
  // server sent GOAWAY.
  bool lost() const override;
  // Closes the QUIC connections with H3_NO_ERROR.
  Status close() override;

 private:
  friend struct H3Callbacks;
  // Deletes an nghttp3 connection.
  struct Nghttp3ConnDeleter {
    void operator()(nghttp3_conn* conn) const { nghttp3_conn_del(conn); }
  };
  // Owns one nghttp3 connection.
  using Nghttp3Conn = std::unique_ptr<nghttp3_conn, Nghttp3ConnDeleter>;

  // The request under way.
  struct Exchange {
    int64_t stream = -1;
    bool early = false;  // sent before the handshake completed
    bool headersDone = false;
    bool done = false;
    std::optional<Error> failed;
    HttpResponse response;
  };

  explicit H3Connection(HttpSettings settings);
  // Makes the HTTP/3 session (control and QPACK streams) once streams may be opened.
  Status startHttp();
  // Sends one GET and waits for its whole response.
  Result<HttpResponse> roundTrip(const HttpUrl& url, const HttpRequest& request,
                                 SteadyTime deadline);
  // Sends one GET to another origin than the resolver's, over that origin's connection.
  Result<HttpResponse> getElsewhere(const HttpUrl& url, const HttpRequest& request,
                                    RequestDeadline deadline);

  Result<size_t> received(int64_t stream, std::span<const uint8_t> data, bool fin) override;
  Status reset(int64_t stream, uint64_t code) override;
  Status closed(int64_t stream, uint64_t code) override;
  Status acked(int64_t stream, uint64_t octets) override;
  Result<QuicOutgoing> outgoing() override;
  Status accepted(int64_t stream, size_t octets) override;
  void blocked(int64_t stream) override;
  Status unblocked(int64_t stream) override;
  void earlyDataRejected() override;

  HttpSettings settings_;
  std::string origin_;
  std::unique_ptr<QuicConnection> quic_;
  Nghttp3Conn http_;
  Exchange exchange_;
  bool goaway_ = false;
  std::optional<Error> httpError_;
  // The connections to the other origins that redirects led to, by origin.
  std::vector<std::pair<std::string, std::unique_ptr<H3Connection>>> others_;
};

}  // namespace tamsevo
