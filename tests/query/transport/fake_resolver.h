// A scripted plain DNS resolver in the test process: UDP and TCP on one loopback port, served by
// one thread, each query answered (or not) as the script says, and what arrived counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tamsevo::testing_dns {

// The address of every reply the script gives, and of what a datagram that should be skipped
// carries.
inline constexpr uint8_t kAnswerA[] = {192, 0, 2, 1};
inline constexpr uint8_t kDecoyA[] = {198, 51, 100, 1};

class FakeResolver {
 public:
  enum class Udp {
    Answer,             // the reply
    AnswerTwice,        // the reply, then the same reply again
    OtherIdFirst,       // a reply with another ID (and the decoy address), then the reply
    GarbageOtherId,     // octets that are no DNS message with another ID, then the reply
    Garbage,            // octets that are no DNS message, with the query's ID
    OtherQuestion,      // a reply to another name
    Truncated,          // the reply with TC set and no answer
    Silent,             // nothing
    AnswerSecondQuery,  // nothing until a second query comes; then both get their reply
    HeldInReverse,      // each kHeld queries held until the last comes, then answered newest first
  };
  static constexpr size_t kHeld = 4;
  enum class Tcp {
    Answer,        // the reply behind its length prefix
    OtherId,       // a reply with another ID
    HalfThenOnce,  // the length and half the reply, then the connection closes; once
    HalfAlways,    // the same on every connection
    Silent,        // reads the query, answers nothing
    None,          // nothing listens: connections are refused
  };

  FakeResolver(Udp udp, Tcp tcp);
  ~FakeResolver();
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  uint16_t port() const { return port_; }
  int udpQueries() const { return udpQueries_.load(); }
  int tcpQueries() const { return tcpQueries_.load(); }
  // How many client ports the UDP queries came from.
  size_t udpClientPorts() const;

 private:
  void serve();
  void answerUdp(const std::vector<uint8_t>& query, const void* from, unsigned fromLength);
  void answerTcp(int connection);

  const Udp udp_;
  const Tcp tcp_;
  int udpSocket_ = -1;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> connections_;  // kept open until the end, for the silent script
  // The first query of AnswerSecondQuery, with its sender, until the second comes; the queries
  // of HeldInReverse.
  std::vector<uint8_t> heldQuery_;
  std::vector<uint8_t> heldFrom_;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> held_;
  mutable std::mutex portsLock_;
  std::set<uint16_t> ports_;
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace tamsevo::testing_dns
