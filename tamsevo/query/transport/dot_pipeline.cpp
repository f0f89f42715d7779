#include "tamsevo/query/transport/dot_pipeline.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsevo/query/transport/dot_rules.h"
#include "tamsevo/query/transport/mux_pool.h"
#include "tamsevo/query/transport/net/dns_stream_frame.h"
#include "tamsevo/query/transport/net/kept_connection.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/plain_exchange.h"
#include "tamsevo/query/transport/resolver_target.h"
#include "tamsevo/query/transport/tls/stream_setup.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

// Message IDs are 16 bits: at most this many queries in flight on one connection.
constexpr size_t kMostInFlight = 0x10000;
constexpr size_t kReadChunk = 16 * 1024;

uint16_t wireId(std::span<const uint8_t> message) {
  return static_cast<uint16_t>(message[0] << 8 | message[1]);
}

// What a skipped reply was, for a notice.
std::string skippedFrame(std::span<const uint8_t> frame) {
  std::string what = "a message of " + std::to_string(frame.size()) + " octets";
  if (frame.size() >= 2) what += " with ID " + std::to_string(wireId(frame));
  if (!dns::unpack(frame).ok()) what += " that is no DNS message";
  return what;
}

// One TLS connection with many queries in flight.
class DotPipeline final : public MuxConnection {
 public:
  DotPipeline(const ResolverAddress& address, const ResolverOptions& options)
      : address_(address), options_(options) {
    auto endpoints = resolverEndpoints(address_, options_.timeout);
    if (!endpoints.ok()) {
      // Told to the queries it takes, at its first round.
      unreachable_ = endpoints.error();
      return;
    }
    const DialLimit limit = dialLimit(options_.timeout);
    setup_.emplace(
        std::move(*endpoints), limit,
        StreamSetup::Tls{
            peerIdentity(address_, options_.skipVerify), {}, tlsHandshakeDeadline(limit)});
  }

  bool accepting() const override { return accepting_; }
  size_t room() const override {
    const size_t used = asked_.size() + abandoned_.size();
    return accepting_ && used < kMostInFlight ? kMostInFlight - used : 0;
  }
  size_t carried() const override { return asked_.size(); }

  void send(uint64_t token, const dns::Message& query) override {
    auto packed = dotPackedQuery(query, address_);
    if (!packed.ok()) {
      over_.push_back({token, packed.error()});
      return;
    }
    auto frame = lengthPrefixed(*packed);
    if (!frame.ok()) {
      over_.push_back({token, dotExchangeError(address_, frame.error())});
      return;
    }
    const uint16_t id = freeId(query.Id);
    (*frame)[2] = static_cast<uint8_t>(id >> 8);
    (*frame)[3] = static_cast<uint8_t>(id & 0xFF);
    dns::Message question;
    question.Question = query.Question;
    asked_.push_back({token, query.Id, id, std::move(*frame), false, {}, std::move(question)});
  }

  void interests(std::vector<SocketInterest>& sockets, SteadyTime& soonest) override {
    // About to wait: what was queued since the last round goes out first, together.
    if (stream_) writeQueued();
    if (!over_.empty() || unreachable_ || (setup_ && setup_->over())) soonest = steady_clock::now();
    if (setup_) {
      setup_->interests(sockets, soonest);
      return;
    }
    if (!stream_) return;
    sockets.push_back({stream_->socket(), true, stream_->wantsWrite()});
    for (const Asked& asked : asked_) {
      if (asked.written) soonest = std::min(soonest, asked.deadline);
    }
  }

  void pump(std::span<const uint8_t> ready, std::vector<MuxOutcome>& over) override {
    const bool readyNow = !ready.empty() && ready[0] != 0;
    if (unreachable_) {
      fail(*unreachable_, false);
      unreachable_.reset();
    } else if (setup_) {
      setup_->pump(readyNow);
      if (setup_->over()) connected();
    } else if (stream_ && readyNow) {
      readReplies();
      if (stream_ && stream_->wantsWrite()) {
        if (Status flushed = stream_->flushNow(); !flushed.ok()) fail(flushed.error(), true);
      }
    }
    if (stream_) expire();
    for (MuxOutcome& outcome : over_) over.push_back(std::move(outcome));
    over_.clear();
  }

  bool finished() const override { return !accepting_ && asked_.empty() && over_.empty(); }

  void close() override {
    if (stream_) stream_->close();
    stream_.reset();
    setup_.reset();
    accepting_ = false;
  }

 private:
  struct Asked {
    uint64_t token = 0;
    uint16_t id = 0;      // the query's own
    uint16_t wireId = 0;  // the one it went with
    std::vector<uint8_t> frame;
    bool written = false;
    SteadyTime deadline{};  // for its reply, from when it was written
    dns::Message question;  // the query's question alone, which its reply must hold
  };

  bool idInUse(uint16_t id) const {
    return std::any_of(asked_.begin(), asked_.end(),
                       [id](const Asked& a) { return a.wireId == id; }) ||
           std::find(abandoned_.begin(), abandoned_.end(), id) != abandoned_.end();
  }

  // The query's own ID when no query in flight has it, else the next free one.
  uint16_t freeId(uint16_t wanted) const {
    uint16_t id = wanted;
    // room() keeps a free ID: the search ends within 2^16 steps.
    while (idInUse(id)) ++id;
    return id;
  }

  void connected() {
    auto stream = setup_->take();
    const bool inHandshake = setup_->inHandshake();
    setup_.reset();
    if (!stream.ok()) {
      fail(inHandshake ? dotHandshakeError(address_, stream.error())
                       : dotDialError(address_, stream.error()),
           false);
      return;
    }
    stream_ = std::move(*stream);
    writeQueued();
  }

  // Sends every query not sent yet, each in a record of its own and all in one write; each
  // one's time limit starts now.
  void writeQueued() {
    const bool wasIdle =
        std::none_of(asked_.begin(), asked_.end(), [](const Asked& a) { return a.written; });
    const SteadyTime deadline = tlsExchangeDeadline();
    bool queued = false;
    for (Asked& asked : asked_) {
      if (asked.written) continue;
      if (Status added = stream_->queue(asked.frame); !added.ok()) {
        fail(added.error(), true);
        return;
      }
      asked.frame = {};
      asked.written = true;
      asked.deadline = deadline;
      queued = true;
    }
    if (!queued) return;
    if (wasIdle) {
      // As a kept connection: one that waited idle may have been closed by the peer meanwhile.
      keptIdle_ = repliesTaken_ > 0;
      heardSinceIdle_ = false;
    }
    if (Status sent = stream_->flushNow(); !sent.ok()) fail(sent.error(), true);
  }

  void readReplies() {
    buffer_.resize(kReadChunk);
    // Bounded: a connection whose peer floods it yields after a round of reads.
    for (int round = 0; round < 64 && stream_; ++round) {
      auto got = stream_->readNow(buffer_);
      if (!got.ok()) {
        fail(got.error(), true);
        return;
      }
      if (!*got) return;
      if (**got == 0) {
        fail(stream_->endedEarly(frames_.partway()), true);
        return;
      }
      heardSinceIdle_ = true;
      frames_.append(std::span(buffer_).first(**got));
      while (stream_) {
        auto frame = frames_.next();
        if (!frame) break;
        take(*frame);
      }
    }
  }

  // One reply: its query's outcome when a query in flight has its ID and question; else it is
  // skipped, with a notice unless it is the late reply to a query given up on (RFC 7766
  // 6.2.1.1: replies come in any order, matched by ID; what matches nothing is no answer).
  void take(std::span<const uint8_t> frame) {
    if (frame.size() < 2) {
      noteSkipped(options_.notices, address_.display(), "tcp", skippedFrame(frame));
      return;
    }
    const uint16_t id = wireId(frame);
    auto asked = std::find_if(asked_.begin(), asked_.end(),
                              [&](const Asked& a) { return a.written && a.wireId == id; });
    if (asked == asked_.end()) {
      auto late = std::find(abandoned_.begin(), abandoned_.end(), id);
      if (late != abandoned_.end()) {
        abandoned_.erase(late);
        return;
      }
      noteSkipped(options_.notices, address_.display(), "tcp", skippedFrame(frame));
      return;
    }
    auto reply = dotReply(frame, asked->wireId, options_.unpack);
    if (reply.ok() && !checkQuestion(asked->question, *reply).ok()) {
      // Its ID is taken by a query that asked something else: not this query's answer.
      noteSkipped(options_.notices, address_.display(), "tcp", skippedFrame(frame));
      return;
    }
    if (reply.ok()) {
      reply->Id = asked->id;
      ++repliesTaken_;
      over_.push_back({asked->token, std::move(*reply)});
    } else {
      // The blocking client drops a connection after a bad reply: no new query goes on it.
      over_.push_back({asked->token, dotExchangeError(address_, reply.error())});
      accepting_ = false;
    }
    asked_.erase(asked);
  }

  // Queries whose reply did not come in time fail alone; their IDs stay taken.
  void expire() {
    const SteadyTime now = steady_clock::now();
    for (auto it = asked_.begin(); it != asked_.end();) {
      if (!it->written || it->deadline > now) {
        ++it;
        continue;
      }
      over_.push_back({it->token, dotNoted(address_, options_,
                                           dotExchangeError(address_, stream_->readTimedOut()))});
      abandoned_.push_back(it->wireId);
      it = asked_.erase(it);
      accepting_ = false;
    }
  }

  // The connection is over: each query on it ends with the error, worded as an exchange's
  // failure when `exchanging`, else as the connection's set-up words it; a time-out is noted
  // once per query, as the blocking client notes each exchange's.
  void fail(const Error& error, bool exchanging) {
    const bool closedByPeer = stream_ && stream_->closedByPeer();
    const bool stale = exchanging && closedWhileKept(keptIdle_, heardSinceIdle_, closedByPeer);
    const Error worded = exchanging ? dotExchangeError(address_, error) : error;
    for (Asked& asked : asked_) {
      over_.push_back({asked.token, dotNoted(address_, options_, worded), stale && asked.written});
    }
    asked_.clear();
    abandoned_.clear();
    accepting_ = false;
    if (stream_) stream_->close();
    stream_.reset();
    setup_.reset();
  }

  const ResolverAddress& address_;
  const ResolverOptions& options_;
  std::optional<Error> unreachable_;  // the resolver's endpoints could not be found
  std::optional<StreamSetup> setup_;
  std::unique_ptr<DrivenStream> stream_;
  std::vector<Asked> asked_;         // in the order asked
  std::vector<uint16_t> abandoned_;  // IDs of queries that timed out: their late replies skipped
  std::vector<MuxOutcome> over_;
  FrameReader frames_;
  std::vector<uint8_t> buffer_;
  bool accepting_ = true;
  size_t repliesTaken_ = 0;
  bool keptIdle_ = false;        // it had carried replies and waited idle before this batch
  bool heardSinceIdle_ = false;  // anything arrived since
};

// What the pool's connections share: the resolver and the client's settings.
struct DotTarget {
  ResolverAddress address;
  ResolverOptions options;
};

}  // namespace

std::unique_ptr<QueryMux> openDotPipeline(const ResolverAddress& address,
                                          const ResolverOptions& options,
                                          std::optional<int64_t> connections, int64_t parallel) {
  auto target = std::make_shared<DotTarget>(DotTarget{address, options});
  return std::make_unique<MuxPool>(
      [target]() -> std::unique_ptr<MuxConnection> {
        return std::make_unique<DotPipeline>(target->address, target->options);
      },
      connections, parallel);
}

}  // namespace tamsevo
