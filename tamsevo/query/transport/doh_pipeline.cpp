#include "tamsevo/query/transport/doh_pipeline.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/query/transport/doh_request.h"
#include "tamsevo/query/transport/http/http1_codec.h"
#include "tamsevo/query/transport/http/http2_session.h"
#include "tamsevo/query/transport/http/https_connection.h"
#include "tamsevo/query/transport/mux_pool.h"
#include "tamsevo/query/transport/net/kept_connection.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"
#include "tamsevo/query/transport/tls/stream_setup.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;

std::span<const uint8_t> octets(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// What the pool's connections share: the resolver, the client's settings and what every
// request to the resolver has in common. Made in place and never moved: the site points at the
// address.
struct DohTarget {
  DohTarget(const ResolverAddress& resolver, const ResolverOptions& settings)
      : address(resolver), options(settings), site(address), addressText(site.addressText()) {}
  DohTarget(const DohTarget&) = delete;
  DohTarget& operator=(const DohTarget&) = delete;

  // Writes the "response received" line when the error is a time-out; gives the error back.
  Error noted(Error error) const {
    return noteTimeout(options.notices, std::move(error), addressText, "tcp");
  }
  // A failure of the request's connection, as the blocking client's HTTP connection words it:
  // "reading" once the response's headers were in, else "requesting".
  Error requestError(const Error& error, bool reading) const {
    return noted(wrap((reading ? "reading " : "requesting ") + addressText,
                      Error(redactSecret(error.message(), address.password), error.cause())));
  }

  const ResolverAddress address;
  const ResolverOptions options;
  const DohSite site;
  const std::string& addressText;  // password hidden
};

// One connection to a DNS-over-HTTPS resolver: HTTP/2 with a stream per query, or HTTP/1.1
// with one query at a time, as the server chose in the TLS handshake.
class DohConnection final : public MuxConnection {
 public:
  explicit DohConnection(const DohTarget& target) : target_(target) {
    auto endpoints = resolverEndpoints(target_.address, target_.options.timeout);
    if (!endpoints.ok()) {
      // Told to the queries it takes, at its first round.
      unreachable_ = target_.noted(
          wrap("failed to init http client",
               wrap("initializing http transport",
                    wrap("bootstrapping " + target_.addressText, endpoints.error()))));
      return;
    }
    endpoints_ = std::move(*endpoints);
  }

  bool accepting() const override { return accepting_; }
  size_t room() const override {
    if (!accepting_) return 0;
    // Until the server has chosen its protocol, a query at a time: it may be HTTP/1.1.
    const size_t most = h2_ ? h2_->streamLimit() : 1;
    return asked_.size() < most ? most - asked_.size() : 0;
  }
  size_t carried() const override { return asked_.size(); }
  bool oneAtATime() const override { return h1_ != nullptr; }

  void send(uint64_t token, const dns::Message& query) override {
    if (Status packed = dns::pack(query, packed_); !packed.ok()) {
      over_.push_back({token, wrap("packing message", packed.error())});
      return;
    }
    // Every request carries ID 0, friendlier to HTTP caches; the reply gets the query's back.
    packed_[0] = 0;
    packed_[1] = 0;
    auto requests = DohRequests::start(target_.site, packed_);
    if (!requests.ok()) {
      over_.push_back({token, requests.error()});
      return;
    }
    asked_.push_back({token, query.Id, std::move(*requests),
                      httpsRequestDeadline(target_.options.timeout)});
    if (!setup_ && !stream_ && !unreachable_) startSetup(asked_.back().deadline);
  }

  void interests(std::vector<SocketInterest>& sockets, SteadyTime& soonest) override {
    // About to wait: what was asked since the last round goes out first, together.
    if (stream_) {
      beginWaiting();
      writeOutput();
    }
    if (!over_.empty() || unreachable_ || (setup_ && setup_->over())) soonest = steady_clock::now();
    for (const Asked& asked : asked_) {
      if (asked.deadline) soonest = std::min(soonest, *asked.deadline);
    }
    if (setup_) {
      setup_->interests(sockets, soonest);
    } else if (stream_) {
      sockets.push_back({stream_->socket(), true, stream_->wantsWrite()});
    }
  }

  void pump(std::span<const uint8_t> ready, std::vector<MuxOutcome>& over) override {
    const bool readyNow = !ready.empty() && ready[0] != 0;
    if (unreachable_) {
      for (Asked& asked : asked_) over_.push_back({asked.token, *unreachable_});
      asked_.clear();
      accepting_ = false;
    } else if (setup_) {
      setup_->pump(readyNow);
      if (setup_->over()) connected();
    } else if (stream_ && readyNow) {
      readResponses();
      if (stream_ && stream_->wantsWrite()) {
        if (Status flushed = stream_->flushNow(); !flushed.ok()) fail(flushed.error());
      }
    }
    if (stream_) expire();
    // What the session has to say back (window updates, resets) goes with the next round's
    // requests, in interests().
    for (MuxOutcome& outcome : over_) over.push_back(std::move(outcome));
    over_.clear();
  }

  bool finished() const override { return !accepting_ && asked_.empty() && over_.empty(); }

  void close() override {
    if (stream_) stream_->close();
    stream_.reset();
    setup_.reset();
    if (redirected_) (void)redirected_->close();
    accepting_ = false;
  }

 private:
  struct Asked {
    uint64_t token = 0;
    uint16_t id = 0;  // the query's own
    DohRequests requests;
    RequestDeadline deadline;
    int32_t stream = -1;  // over HTTP/2, once begun
    bool begun = false;
  };

  void startSetup(const RequestDeadline& deadline) {
    const ResolverOptions& options = target_.options;
    setup_.emplace(endpoints_, httpsDialLimit(options.timeout, deadline),
                   StreamSetup::Tls{peerIdentity(target_.address, options.skipVerify),
                                    options.httpVersions, deadline.value_or(SteadyTime::max())});
  }

  void connected() {
    auto stream = setup_->take();
    setup_.reset();
    if (!stream.ok()) {
      // The blocking client's words for a refused dial or handshake: "requesting %s: ...".
      failAll(target_.noted(wrap("requesting " + target_.addressText, stream.error())));
      return;
    }
    stream_ = std::move(*stream);
    if (stream_->alpn() == "h2") {
      auto session = Http2Session::make();
      if (!session.ok()) {
        fail(session.error());
        return;
      }
      h2_ = std::move(*session);
    } else {
      h1_ = makeHttp1Codec();
    }
    beginWaiting();
    writeOutput();
  }

  // Begins the GETs of the queries that wait: all of them over HTTP/2, the first over
  // HTTP/1.1 when none is under way.
  void beginWaiting() {
    for (size_t i = 0; i < asked_.size() && stream_;) {
      Asked& asked = asked_[i];
      if (asked.begun) {
        ++i;
        continue;
      }
      if (h1_ && i > 0) return;
      const HttpUrl& url = asked.requests.currentUrl();
      const std::optional<std::string>& authorization = asked.requests.current().authorization;
      if (h2_) {
        auto begun = h2_->startGet(url, authorization);
        if (!begun.ok()) {
          fail(begun.error());
          return;
        }
        asked.stream = *begun;
      } else if (Status begun = h1_->startGet(url, authorization); !begun.ok()) {
        fail(begun.error());
        return;
      }
      asked.begun = true;
      ++i;
      if (wasIdle_) {
        // As a kept connection: one that waited idle may have been closed by the peer meanwhile.
        keptIdle_ = responsesTaken_ > 0;
        heardSinceIdle_ = false;
        wasIdle_ = false;
      }
    }
  }

  void writeOutput() {
    output_.clear();
    Status taken = h2_ ? h2_->takeOutput(output_) : h1_->takeOutput(output_);
    if (!taken.ok()) {
      fail(taken.error());
      return;
    }
    if (h2_) takeEnded();
    if (output_.empty() || !stream_) return;
    if (Status queued = stream_->writeNow(octets(output_)); !queued.ok()) fail(queued.error());
  }

  void readResponses() {
    buffer_.resize(kReadChunk);
    // Bounded: a connection whose peer floods it yields after a round of reads.
    for (int round = 0; round < 64 && stream_; ++round) {
      auto got = stream_->readNow(buffer_);
      if (!got.ok()) {
        fail(got.error());
        return;
      }
      if (!*got) return;
      if (**got == 0) {
        peerEnded();
        return;
      }
      heardSinceIdle_ = true;
      const std::span<const uint8_t> data = std::span(buffer_).first(**got);
      if (h2_) {
        Status fed = h2_->feed(data);
        takeEnded();
        if (!fed.ok()) {
          fail(fed.error());
          return;
        }
        if (!h2_->reusable()) accepting_ = false;
      } else {
        Status fed = h1_->feed(data);
        if (!fed.ok()) {
          fail(fed.error());
          return;
        }
        if (h1_->done()) h1Done();
      }
    }
  }

  // The server ended the connection.
  void peerEnded() {
    if (h1_ && !asked_.empty() && asked_.front().begun) {
      // A body may run until the connection's end.
      if (Status ended = h1_->peerClosed(); ended.ok() && h1_->done()) {
        h1Done();
        accepting_ = false;
        closeStream();
        return;
      }
    }
    // "EOF" before the response's headers, "unexpected EOF" after, as the blocking codecs say.
    failEach([this](const Asked& asked) {
      return Error(headersDone(asked) ? "unexpected EOF" : "EOF");
    });
  }

  bool headersDone(const Asked& asked) const {
    if (!asked.begun) return false;
    return h2_ ? h2_->headersDone(asked.stream) : h1_->headersDone();
  }

  void h1Done() {
    HttpResponse response = h1_->takeResponse();
    const bool reusable = h1_->reusable();
    respond(0, std::move(response));
    if (!reusable) {
      // The server closes it, or the response ran until its end.
      accepting_ = false;
      closeStream();
    }
  }

  void takeEnded() {
    h2_->takeEnded(ended_);
    for (Http2Session::Ended& ended : ended_) {
      auto found = std::find_if(asked_.begin(), asked_.end(), [&](const Asked& a) {
        return a.begun && a.stream == ended.stream;
      });
      if (found == asked_.end()) continue;
      const auto at = static_cast<size_t>(found - asked_.begin());
      if (!ended.response.ok()) {
        end(at, target_.requestError(ended.response.error(), ended.headersDone));
        continue;
      }
      respond(at, std::move(*ended.response));
    }
    ended_.clear();
  }

  // A complete response to the query at `at`: its outcome, or where a redirect leads.
  void respond(size_t at, HttpResponse response) {
    ++responsesTaken_;
    auto outcome = asked_[at].requests.take(response, target_.options.unpack);
    if (!outcome) outcome = followRedirects(asked_[at]);
    if (outcome->ok()) (*outcome)->Id = asked_[at].id;
    end(at, std::move(*outcome));
  }

  // Follows a redirect as the blocking client does, on an HTTP client of its own kept for the
  // redirects of this connection's queries.
  Result<dns::Message> followRedirects(Asked& asked) {
    if (!redirected_) {
      HttpSettings settings;
      settings.addressText = target_.addressText;
      settings.host = target_.address.host;
      settings.port = target_.address.port;
      settings.hostPort = target_.address.hostPort();
      settings.endpoints = endpoints_;
      settings.peer = peerIdentity(target_.address, target_.options.skipVerify);
      settings.alpn = target_.options.httpVersions;
      settings.timeoutSeconds = target_.options.timeout;
      settings.redact = [password = target_.address.password](std::string_view text) {
        return redactSecret(text, password);
      };
      redirected_ = std::make_unique<HttpsConnection>(std::move(settings));
    }
    // Bounded: the requests end after ten redirects.
    for (;;) {
      auto response = redirected_->get(asked.requests.current(), asked.deadline);
      if (!response.ok()) return target_.noted(response.error());
      if (auto outcome = asked.requests.take(*response, target_.options.unpack)) {
        return std::move(*outcome);
      }
    }
  }

  // Queries whose response did not come in time fail alone. Over HTTP/2 the stream is reset
  // and the connection carries on; over HTTP/1.1 the connection cannot, and ends.
  void expire() {
    const SteadyTime now = steady_clock::now();
    for (size_t i = 0; i < asked_.size();) {
      const Asked& asked = asked_[i];
      if (!asked.deadline || *asked.deadline > now) {
        ++i;
        continue;
      }
      if (h2_ && asked.begun) h2_->cancel(asked.stream);
      end(i, target_.requestError(stream_->readTimedOut(), headersDone(asked)));
      if (h1_) {
        // The only query it carried: nothing else is lost with it.
        accepting_ = false;
        closeStream();
        return;
      }
    }
  }

  // The query at `at` is over with the outcome. The last query takes its place: over HTTP/1.1
  // a connection carries one, and over HTTP/2 their order does not matter.
  void end(size_t at, Result<dns::Message> outcome) {
    over_.push_back({asked_[at].token, std::move(outcome)});
    if (at + 1 != asked_.size()) asked_[at] = std::move(asked_.back());
    asked_.pop_back();
    if (asked_.empty()) wasIdle_ = true;
  }

  // The connection failed: each query on it ends with the error as the blocking client's
  // HTTP connection words it for that query.
  void fail(const Error& error) {
    failEach([&error](const Asked&) { return error; });
  }

  template <typename ErrorOf>
  void failEach(ErrorOf errorOf) {
    const bool closedByPeer = stream_ && stream_->closedByPeer();
    const bool stale = closedWhileKept(keptIdle_, heardSinceIdle_, closedByPeer);
    for (Asked& asked : asked_) {
      over_.push_back({asked.token, target_.requestError(errorOf(asked), headersDone(asked)),
                       stale && asked.begun});
    }
    asked_.clear();
    accepting_ = false;
    closeStream();
  }

  // Every query left ends with the error.
  void failAll(const Error& error) {
    for (Asked& asked : asked_) over_.push_back({asked.token, error});
    asked_.clear();
    accepting_ = false;
  }

  void closeStream() {
    if (stream_) stream_->close();
    stream_.reset();
  }

  const DohTarget& target_;
  std::vector<SocketAddress> endpoints_;
  std::optional<Error> unreachable_;  // the resolver's endpoints could not be found
  std::optional<StreamSetup> setup_;
  std::unique_ptr<DrivenStream> stream_;
  std::unique_ptr<Http2Session> h2_;
  std::unique_ptr<HttpCodec> h1_;
  std::unique_ptr<HttpsConnection> redirected_;
  std::vector<Asked> asked_;
  std::vector<MuxOutcome> over_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> packed_;  // the query being sent
  std::vector<Http2Session::Ended> ended_;
  std::string output_;
  bool accepting_ = true;
  size_t responsesTaken_ = 0;
  bool wasIdle_ = true;          // nothing was under way when the last GET began
  bool keptIdle_ = false;        // it had carried responses and waited idle before this batch
  bool heardSinceIdle_ = false;  // anything arrived since
};

}  // namespace

std::unique_ptr<QueryMux> openDohPipeline(const ResolverAddress& address,
                                          const ResolverOptions& options,
                                          std::optional<int64_t> connections, int64_t parallel) {
  auto target = std::make_shared<DohTarget>(address, options);
  return std::make_unique<MuxPool>(
      [target]() -> std::unique_ptr<MuxConnection> {
        return std::make_unique<DohConnection>(*target);
      },
      connections, parallel);
}

}  // namespace tamsevo
