#include "tamsevo/query/transport/doq_pipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsevo/query/transport/doq_rules.h"
#include "tamsevo/query/transport/mux_pool.h"
#include "tamsevo/query/transport/net/time_limits.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

// The most queries a connection holds without a stream: before its handshake the server's
// stream limit is not known, so it takes what comes, and those beyond the limit wait on it.
constexpr size_t kMostWaiting = 0x10000;

// What the pool's connections share: the resolver, the client's settings and its session.
struct DoqTarget {
  ResolverAddress address;
  ResolverOptions options;
  std::shared_ptr<QuicResumption> resumption;
};

// One QUIC connection with a stream per query in flight.
class DoqPipeline final : public MuxConnection, private QuicStreams {
 public:
  explicit DoqPipeline(const DoqTarget& target) : target_(target) {
    auto made = dialDoq(target_.address, target_.options, target_.resumption, *this);
    if (!made.ok()) {
      // Told to the queries it takes, at its first round.
      unreachable_ = made.error();
      return;
    }
    connection_ = std::move(*made);
  }

  bool accepting() const override { return accepting_; }
  size_t room() const override {
    if (!accepting_) return 0;
    const uint64_t allowed = connection_ && connection_->streamsAllowed()
                                 ? std::min<uint64_t>(connection_->bidiStreamsLeft(), kMostWaiting)
                                 : kMostWaiting;
    return allowed > waiting_.size() ? static_cast<size_t>(allowed) - waiting_.size() : 0;
  }
  size_t carried() const override { return queries_.size(); }

  void send(uint64_t token, const dns::Message& query) override {
    auto packed = doqPackedQuery(query, target_.address);
    if (!packed.ok()) {
      over_.push_back({token, packed.error()});
      return;
    }
    Query& taken = queries_[token];
    taken.id = query.Id;
    taken.packed = std::move(*packed);
    taken.takenAt = steady_clock::now();
    taken.deadline = quicExchangeDeadline(target_.options.timeout);
    waiting_.push_back(token);
  }

  void interests(std::vector<SocketInterest>& sockets, SteadyTime& soonest) override {
    // About to wait: the queries taken since the last round get their streams, and what is
    // queued (streams, cancellations) goes out.
    if (connection_) openStreams();
    if (!over_.empty() || unreachable_) soonest = steady_clock::now();
    if (!connection_) return;
    sockets.push_back({connection_->socket(), true, false});
    soonest = std::min(soonest, connection_->timerAt());
    for (const auto& [token, query] : queries_) soonest = std::min(soonest, query.deadline);
  }

  void pump(std::span<const uint8_t> ready, std::vector<MuxOutcome>& over) override {
    if (unreachable_) {
      for (auto& [token, query] : queries_) {
        over_.push_back({token, doqNoted(target_.address, target_.options, *unreachable_)});
      }
      forgetQueries();
      unreachable_.reset();
      accepting_ = false;
    } else if (connection_) {
      Status moved = connection_->pump(!ready.empty() && ready[0] != 0);
      noteHandshake();
      // Replies that came whole are taken even when the connection failed after them.
      takeReplies();
      if (!connection_) {
        // A malformed reply closed it.
      } else if (!moved.ok()) {
        fail(moved.error(), false);
      } else {
        expire();
      }
    }
    for (MuxOutcome& outcome : over_) over.push_back(std::move(outcome));
    over_.clear();
  }

  bool finished() const override { return !accepting_ && queries_.empty() && over_.empty(); }

  void close() override {
    if (connection_) closeDoq(*connection_, kDoqNoError);
    connection_.reset();
    accepting_ = false;
  }

 private:
  struct Query {
    uint16_t id = 0;              // the query's own; 0 on the wire
    std::vector<uint8_t> packed;  // kept for a stream opened again after refused early data
    SteadyTime takenAt{};
    SteadyTime deadline{};  // its exchange's, handshake and wait for a stream included
    std::optional<DoqStream> stream;
  };

  void noteHandshake() {
    if (connection_->streamsAllowed() && !connection_->inEarlyData()) handshaken_ = true;
  }

  Query* queryOn(int64_t stream) {
    auto found = streams_.find(stream);
    if (found == streams_.end()) return nullptr;
    return &queries_.at(found->second);
  }

  // Opens a stream for each waiting query the server allows one for, in the order taken, then
  // writes what is ready.
  void openStreams() {
    // Set up before the first streams, so that they go as early data when the session resumes.
    if (Status begun = connection_->begin(); !begun.ok()) {
      fail(begun.error(), false);
      return;
    }
    noteHandshake();
    while (!waiting_.empty() && connection_->streamsAllowed() &&
           connection_->bidiStreamsLeft() > 0) {
      const uint64_t token = waiting_.front();
      Query& query = queries_.at(token);
      auto stream = DoqStream::open(*connection_, query.packed);
      if (!stream.ok()) {
        fail(stream.error(), false);
        return;
      }
      waiting_.pop_front();
      if (streams_.empty() && repliesTaken_ > 0) {
        // As a kept connection: one that waited idle may have been closed by the peer meanwhile.
        keptIdle_ = true;
        idleSince_ = steady_clock::now();
      }
      streams_[stream->id] = token;
      sending_.push_back(stream->id);
      query.stream = std::move(*stream);
    }
    if (Status flushed = connection_->flush(); !flushed.ok()) fail(flushed.error(), false);
  }

  // The queries whose reply stream is over: each its reply, or its stream's failure. A
  // malformed reply then closes the connection, as the blocking client does.
  void takeReplies() {
    std::optional<Error> malformed;
    const std::string alpn = connection_->alpn();
    for (const uint64_t token : ended_) {
      auto found = queries_.find(token);
      if (found == queries_.end() || !found->second.stream) continue;
      Query& query = found->second;
      auto reply = query.stream->reply(alpn, target_.options.unpack);
      if (reply.ok()) {
        reply->Id = query.id;
        ++repliesTaken_;
        over_.push_back({token, std::move(*reply)});
      } else {
        over_.push_back({token, doqStepError(target_.address, false, reply.error())});
        if (!query.stream->reset) malformed = reply.error();
      }
      streams_.erase(query.stream->id);
      queries_.erase(found);
    }
    ended_.clear();
    if (!malformed) return;
    closeDoq(*connection_, kDoqProtocolError);
    fail(Error("the connection was closed with DOQ_PROTOCOL_ERROR after a malformed reply on "
               "another stream"),
         true);
  }

  // Queries past their time limit fail alone; the streams of those sent are cancelled. When
  // nothing came from the server since such a query was taken, the connection may be gone: it
  // takes no new queries and closes once the others are over.
  void expire() {
    const SteadyTime now = steady_clock::now();
    std::vector<uint64_t> late;
    for (const auto& [token, query] : queries_) {
      if (query.deadline <= now) late.push_back(token);
    }
    for (const uint64_t token : late) {
      Query& query = queries_.at(token);
      const bool handshaking = !query.stream && !handshaken_;
      if (query.stream) {
        connection_->abandonStream(query.stream->id, kDoqRequestCancelled);
        streams_.erase(query.stream->id);
      } else {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), token));
      }
      if (connection_->lastHeard() < query.takenAt) accepting_ = false;
      over_.push_back({token, doqNoted(target_.address, target_.options,
                                       doqStepError(target_.address, handshaking,
                                                    Error("i/o timeout", true)))});
      queries_.erase(token);
    }
  }

  // The connection is over: each query on it ends with the error, worded for the step it was
  // at. When the server closed it after its handshake (or we did, after a malformed reply), a
  // query that never went, or went after the connection waited idle and heard nothing since,
  // may go once more on a new connection.
  void fail(const Error& error, bool closedHere) {
    const bool lost = closedHere || connection_->lost();
    const bool quietSinceIdle = keptIdle_ && connection_->lastHeard() < idleSince_;
    for (auto& [token, query] : queries_) {
      const bool handshaking = !query.stream && !handshaken_;
      const bool stale = lost && (query.stream ? quietSinceIdle : handshaken_);
      over_.push_back({token,
                       doqNoted(target_.address, target_.options,
                                doqStepError(target_.address, handshaking, error)),
                       stale});
    }
    forgetQueries();
    accepting_ = false;
    closeDoq(*connection_, kDoqNoError);
    connection_.reset();
  }

  void forgetQueries() {
    queries_.clear();
    waiting_.clear();
    streams_.clear();
    sending_.clear();
    ended_.clear();
  }

  // QuicStreams: what the connection's I/O hands over.
  Result<size_t> received(int64_t stream, std::span<const uint8_t> data, bool fin) override {
    // Data on a stream no query waits on (one given up on) is taken and dropped.
    if (Query* query = queryOn(stream); query != nullptr && !query->stream->over()) {
      query->stream->received(data, fin);
      if (query->stream->over()) ended_.push_back(streams_.at(stream));
    }
    return data.size();
  }

  Status reset(int64_t stream, uint64_t code) override {
    if (Query* query = queryOn(stream); query != nullptr && !query->stream->over()) {
      query->stream->resetByPeer(code);
      if (query->stream->over()) ended_.push_back(streams_.at(stream));
    }
    return {};
  }

  // The streams with data still to go, in the order opened; a blocked one waits its turn.
  Result<QuicOutgoing> outgoing() override {
    for (size_t i = 0; i < sending_.size();) {
      Query* query = queryOn(sending_[i]);
      if (query == nullptr || query->stream->finSent) {
        sending_.erase(sending_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (!query->stream->blocked) return query->stream->outgoing();
      ++i;
    }
    return QuicOutgoing{};
  }

  Status accepted(int64_t stream, size_t octets) override {
    if (Query* query = queryOn(stream)) query->stream->accepted(octets);
    return {};
  }

  void blocked(int64_t stream) override {
    if (Query* query = queryOn(stream)) query->stream->blocked = true;
  }

  Status unblocked(int64_t stream) override {
    if (Query* query = queryOn(stream)) query->stream->blocked = false;
    return {};
  }

  // The server refused the early data: the streams opened before the handshake are gone, and
  // their queries wait for new ones, first and in the order they were opened.
  void earlyDataRejected() override {
    std::vector<std::pair<int64_t, uint64_t>> opened(streams_.begin(), streams_.end());
    std::sort(opened.begin(), opened.end());
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      queries_.at(it->second).stream.reset();
      waiting_.push_front(it->second);
    }
    streams_.clear();
    sending_.clear();
    ended_.clear();
  }

  const DoqTarget& target_;
  std::optional<Error> unreachable_;  // the connection could not be dialed
  std::unique_ptr<QuicConnection> connection_;
  std::unordered_map<uint64_t, Query> queries_;    // by token: every query it carries
  std::deque<uint64_t> waiting_;                   // tokens without a stream yet, in order
  std::unordered_map<int64_t, uint64_t> streams_;  // open stream -> token
  std::deque<int64_t> sending_;                    // streams with data still to go
  std::vector<uint64_t> ended_;                    // tokens whose reply stream is over
  std::vector<MuxOutcome> over_;
  bool accepting_ = true;
  bool handshaken_ = false;  // its handshake completed: streams are allowed beyond early data
  size_t repliesTaken_ = 0;
  bool keptIdle_ = false;  // it had carried replies and waited idle before its latest streams
  SteadyTime idleSince_{};
};

}  // namespace

std::unique_ptr<QueryMux> openDoqPipeline(const ResolverAddress& address,
                                          const ResolverOptions& options,
                                          std::optional<int64_t> connections, int64_t parallel) {
  // One session for the client's connections: a new one resumes it, with early data.
  auto target =
      std::make_shared<DoqTarget>(DoqTarget{address, options, std::make_shared<QuicResumption>()});
  return std::make_unique<MuxPool>(
      [target]() -> std::unique_ptr<MuxConnection> {
        return std::make_unique<DoqPipeline>(*target);
      },
      connections, parallel);
}

}  // namespace tamsevo
