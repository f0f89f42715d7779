#include "tests/query/transport/doq_test_server.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "lab/quic_lab_server.h"

namespace tamsevo::testing_dns {
namespace {

constexpr uint64_t kDoqInternalError = 0x1;

// One connection of the scripted resolver.
class ScriptedPeer final : public lab::DoqStreamsPeer {
 public:
  ScriptedPeer(DoqTestResolver::Script script, int count, DoqTestResolver::Stats& stats,
               std::atomic<int>& seen)
      : script_(script), count_(count), stats_(stats), seen_(seen) {}

  int streamData(int64_t id, const uint8_t* data, size_t length, bool fin, bool early) override {
    if (!counted_) {
      counted_ = true;
      ++stats_.connections;
    }
    lab::DoqStream& s = take(id, data, length, early);
    if (fin) arrived(id, s);
    return 0;
  }

 private:
  // A whole query stream (length prefix and message) arrived.
  void arrived(int64_t id, lab::DoqStream& s) {
    const int open = static_cast<int>(streams_.size());
    for (int most = stats_.mostOpen.load(); open > most;) {
      if (stats_.mostOpen.compare_exchange_weak(most, open)) break;
    }
    ++stats_.queries;
    if (s.in.size() < 2 + 12) return;
    if (s.in[2] != 0 || s.in[3] != 0) ++stats_.nonZeroIds;
    const int number = ++seen_;
    switch (script_) {
      case DoqTestResolver::Script::Echo:
        answer(s);
        return;
      case DoqTestResolver::Script::HoldUntilCount:
        held_.push_back(id);
        if (static_cast<int>(held_.size()) < count_ && !released_) return;
        released_ = true;
        for (int64_t heldId : held_) answer(streams_.at(heldId));
        held_.clear();
        return;
      case DoqTestResolver::Script::CloseAtCount:
        if (number == count_ + 1) closeWith = kDoqInternalError;
        if (!closeWith) answer(s);
        return;
      case DoqTestResolver::Script::SilentForSomeNames:
        // The first label of the question's name, behind the prefix and the header.
        if (s.in.size() > 2 + 12 + 7 &&
            std::string(s.in.begin() + 15, s.in.begin() + 21) == "silent") {
          return;
        }
        answer(s);
        return;
    }
  }

  // The query back, as a reply.
  static void answer(lab::DoqStream& s) {
    s.out = s.in;
    if (s.out.size() > 4) s.out[4] |= 0x80;
    s.fin = true;
  }

  const DoqTestResolver::Script script_;
  const int count_;
  DoqTestResolver::Stats& stats_;
  std::atomic<int>& seen_;
  std::vector<int64_t> held_;
  bool released_ = false;
  bool counted_ = false;
};

// Queries seen over every connection, for CloseAtCount.
std::atomic<int> seenQueries{0};

}  // namespace

DoqTestResolver::DoqTestResolver(Script script, int count, uint64_t maxStreams)
    : credentials_(serverCredentials()) {
  int port = 0;
  fd_ = lab::bindUdp("127.0.0.1", port);
  EXPECT_GE(fd_, 0);
  port_ = static_cast<uint16_t>(port);
  lab::stopping = 0;
  seenQueries = 0;
  loop_ = std::thread([this, script, count, maxStreams] {
    lab::TlsSettings tls;
    tls.alpns = {"doq"};
    tls.credentials = credentials_.get();
    gnutls_session_ticket_key_generate(&tls.ticketKey);
    gnutls_anti_replay_init(&tls.antiReplay);
    const lab::ServeSettings settings{
        .peerUniStreams = 0, .peerBidiStreams = maxStreams, .resetUnknown = false};
    lab::serve({fd_}, tls, settings,
               [&] { return std::make_unique<ScriptedPeer>(script, count, stats_, seenQueries); });
    gnutls_anti_replay_deinit(tls.antiReplay);
    gnutls_free(tls.ticketKey.data);
  });
}

DoqTestResolver::~DoqTestResolver() {
  lab::stopping = 1;
  loop_.join();
  close(fd_);
}

}  // namespace tamsevo::testing_dns
