/*
 * One background thread plays the resolver: serve() polls the UDP socket and the TCP listener in
 * turn and hands what arrives to answerUdp() or answerTcp(), which pick the answer by the script
 * given at construction. Replies start in replyTo(), and withId() or sendFramed() bend them where
 * a script wants a wrong ID or a cut message. The held queries and the open connections belong to
 * that thread until it is joined, while the test reads the counters as atomics and the client
 * ports under a mutex. Sockets are set up before the thread starts and closed after it ends.
 */
#include "tests/query/transport/fake_resolver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "tamsevo/query/message/dns_message.h"

namespace tamsevo::testing_dns {
namespace {

constexpr uint16_t kTypeA = 1;

// The reply to a query: its ID and question, an A record of `address` unless truncated. The
// codec packs no A record: the answer's octets are appended to the packed header and question.
std::vector<uint8_t> replyTo(const dns::Message& query, const uint8_t (&address)[4],
                             bool truncated = false, const char* otherName = nullptr) {
  // Replacing the name keeps the ID and question type, so a client that compares IDs alone would
  // take the reply. That path needs a query with at least one question.
  dns::Message reply;
  reply.Id = query.Id;
  reply.Response = true;
  reply.RecursionDesired = query.RecursionDesired;
  reply.Truncated = truncated;
  reply.Question = query.Question;
  if (otherName != nullptr) reply.Question.front().Name = otherName;
  auto packed = dns::pack(reply);
  if (!packed.ok()) throw std::runtime_error("packing a reply: " + packed.error().message());
  std::vector<uint8_t> wire = *packed;
  if (truncated) return wire;
  // ANCOUNT is octets 6 and 7 of the 12-octet header, high octet first. The packed reply has no
  // answers, so setting the low octet makes it 1; a truncated reply has returned by now and keeps
  // 0.
  wire[7] = 1;  // ANCOUNT
  // The question's name (at offset 12), type A, class IN, TTL 300, four octets.
  const uint8_t answer[] = {0xc0, 12, 0, kTypeA, 0, 1, 0, 0, 1, 44, 0, 4};
  // The octets 0xc0, 12 are a compression pointer to the question's name, and 1, 44 give the TTL
  // as 1 * 256 + 44 = 300. With the address the record adds 12 + 4 = 16 octets.
  wire.insert(wire.end(), std::begin(answer), std::end(answer));
  wire.insert(wire.end(), std::begin(address), std::end(address));
  return wire;
}

// Works on a copy, so the caller's message keeps its ID. The octets need not be DNS, but there
// must be at least two: ID 0x0102 is written as 1, 2.
std::vector<uint8_t> withId(std::vector<uint8_t> wire, uint16_t id) {
  wire[0] = static_cast<uint8_t>(id >> 8);
  wire[1] = static_cast<uint8_t>(id);
  return wire;
}

uint16_t idOf(const std::vector<uint8_t>& wire) {
  return static_cast<uint16_t>(wire[0] << 8 | wire[1]);
}

// Reads exactly n octets from a connection, waiting at most a few seconds in all.
bool readExactly(int fd, uint8_t* buf, size_t n) {
  // Each round waits at most 100 ms, so 50 silent rounds give up after about five seconds. A round
  // that reads something counts as well. A closed connection fails at once, and n = 0 succeeds
  // without reading.
  size_t got = 0;
  for (int round = 0; got < n && round < 50; ++round) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return got == n;
}

// The prefix states the full length even when fewer octets follow: a 60-octet message with octets
// = 30 sends the prefix 0, 60 and then 30 octets, so the client is left waiting for the rest.
// MSG_NOSIGNAL keeps a send to a client that has gone from raising SIGPIPE, which would end the
// test process.
void sendFramed(int fd, const std::vector<uint8_t>& message, size_t octets) {
  std::vector<uint8_t> framed = {static_cast<uint8_t>(message.size() >> 8),
                                 static_cast<uint8_t>(message.size())};
  framed.insert(framed.end(), message.begin(), message.end());
  framed.resize(2 + octets);
  (void)send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
}

}  // namespace

FakeResolver::FakeResolver(Udp udp, Tcp tcp) : udp_(udp), tcp_(tcp) {
  // A UDP port whose TCP twin is free too; a few tries at most.
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    // The port in the address is still zero, so the kernel picks a free one at bind and
    // getsockname() reads it back. The TCP bind below then asks for that same number.
    udpSocket_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(udpSocket_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(udpSocket_, reinterpret_cast<sockaddr*>(&address), &length);
    // With no listener the descriptor stays -1, which later keeps serve() from polling or
    // accepting on it.
    if (tcp_ == Tcp::None) {
      port_ = ntohs(address.sin_port);
      break;
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(listener_, 8) == 0) {
      port_ = ntohs(address.sin_port);
      break;
    }
    // Another process may hold the TCP port of that number. Both sockets are dropped so that the
    // next try gets a new UDP port.
    close(listener_);
    close(udpSocket_);
    listener_ = udpSocket_ = -1;
  }
  if (port_ == 0) throw std::runtime_error("no loopback port free for UDP and TCP");
  // Started last, because serve() reads the sockets without a lock.
  server_ = std::thread([this] { serve(); });
}

FakeResolver::~FakeResolver() {
  // The join comes before any close, since the thread may still be using the descriptors and
  // adding to connections_. An idle thread notices stop_ within its 50 ms poll; one waiting in
  // readExactly() takes longer.
  stop_ = true;
  server_.join();
  for (int fd : connections_) close(fd);
  if (listener_ >= 0) close(listener_);
  close(udpSocket_);
}

void FakeResolver::serve() {
  // Ends when the test is over, or after a minute whatever happens.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    pollfd fds[2] = {{udpSocket_, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(fds, listener_ >= 0 ? 2 : 1, 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      // No UDP payload exceeds 65535 octets, so a query is not cut by the buffer.
      std::vector<uint8_t> query(65535);
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(udpSocket_, query.data(), query.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n > 0) {
        query.resize(static_cast<size_t>(n));
        // Counted before the answer goes out, so a test that has its reply already finds the query
        // and its port in the totals.
        ++udpQueries_;
        {
          std::lock_guard<std::mutex> hold(portsLock_);
          ports_.insert(ntohs(from.sin_port));
        }
        answerUdp(query, &from, fromLength);
      }
    }
    if (listener_ >= 0 && (fds[1].revents & POLLIN)) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection >= 0) {
        // Recorded before answering, so the destructor closes it whatever the script does. One
        // query is read per connection, and UDP waits meanwhile.
        connections_.push_back(connection);
        answerTcp(connection);
      }
    }
  }
}

void FakeResolver::answerUdp(const std::vector<uint8_t>& wire, const void* from,
                             unsigned fromLength) {
  auto query = dns::unpack(wire);
  if (!query.ok()) return;
  // The receiver is a parameter because held queries are answered to their own senders, not to the
  // sender of the latest query.
  auto sendTo = [&](const std::vector<uint8_t>& datagram, const void* to, unsigned toLength) {
    (void)sendto(udpSocket_, datagram.data(), datagram.size(), 0, static_cast<const sockaddr*>(to),
                 toLength);
  };
  auto reply = [&](const std::vector<uint8_t>& datagram) { sendTo(datagram, from, fromLength); };
  // Eight octets are fewer than a DNS header's twelve, so no ID can make this a message. The two
  // leading zeros are the place withId() fills.
  const std::vector<uint8_t> garbage = {0, 0, 'n', 'o', ' ', 'd', 'n', 's'};
  switch (udp_) {
    case Udp::Answer:
      reply(replyTo(*query, kAnswerA));
      return;
    case Udp::AnswerTwice:
      reply(replyTo(*query, kAnswerA));
      reply(replyTo(*query, kAnswerA));
      return;
    case Udp::OtherIdFirst:
      // The cast wraps the sum, so ID 65535 becomes 0 and still differs from the query's.
      reply(withId(replyTo(*query, kDecoyA), static_cast<uint16_t>(query->Id + 1)));
      reply(replyTo(*query, kAnswerA));
      return;
    case Udp::GarbageOtherId:
      reply(withId(garbage, static_cast<uint16_t>(query->Id + 1)));
      reply(replyTo(*query, kAnswerA));
      return;
    case Udp::Garbage:
      reply(withId(garbage, query->Id));
      return;
    case Udp::OtherQuestion:
      reply(replyTo(*query, kDecoyA, false, "other.test."));
      return;
    case Udp::Truncated:
      reply(replyTo(*query, kAnswerA, true));
      return;
    case Udp::Silent:
      return;
    case Udp::AnswerSecondQuery:
      // The first query and its sender are stored and nothing is sent. The second is answered
      // before the first, so the replies come in reverse order.
      if (heldQuery_.empty()) {
        heldQuery_ = wire;
        heldFrom_.assign(static_cast<const uint8_t*>(from),
                         static_cast<const uint8_t*>(from) + fromLength);
        return;
      }
      reply(replyTo(*query, kAnswerA));
      if (auto held = dns::unpack(heldQuery_); held.ok()) {
        sendTo(replyTo(*held, kAnswerA), heldFrom_.data(), static_cast<unsigned>(heldFrom_.size()));
      }
      return;
    case Udp::HeldInReverse: {
      const auto* sender = static_cast<const uint8_t*>(from);
      held_.emplace_back(wire, std::vector<uint8_t>(sender, sender + fromLength));
      // With kHeld = 4, queries 1 to 3 return here and the fourth releases replies in the order 4,
      // 3, 2, 1. Clearing the list starts the next batch; an incomplete batch stays unanswered.
      if (held_.size() < kHeld) return;
      for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (auto held = dns::unpack(it->first); held.ok()) {
          sendTo(replyTo(*held, kAnswerA), it->second.data(),
                 static_cast<unsigned>(it->second.size()));
        }
      }
      held_.clear();
      return;
    }
  }
}

size_t FakeResolver::udpClientPorts() const {
  // The serving thread may be inserting while the test asks. The set holds a port once, so three
  // queries from one socket count as 1.
  std::lock_guard<std::mutex> hold(portsLock_);
  return ports_.size();
}

void FakeResolver::answerTcp(int connection) {
  uint8_t prefix[2];
  if (!readExactly(connection, prefix, 2)) return;
  // The length prefix is high octet first: 1, 44 announces 300 octets.
  std::vector<uint8_t> wire(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
  if (!readExactly(connection, wire.data(), wire.size())) return;
  ++tcpQueries_;
  auto query = dns::unpack(wire);
  if (!query.ok()) return;
  const std::vector<uint8_t> reply = replyTo(*query, kAnswerA);
  switch (tcp_) {
    case Tcp::Answer:
      sendFramed(connection, reply, reply.size());
      return;
    case Tcp::OtherId:
      sendFramed(connection, withId(reply, static_cast<uint16_t>(idOf(reply) + 1)), reply.size());
      return;
    case Tcp::HalfThenOnce:
    case Tcp::HalfAlways:
      // tcpQueries_ already includes this query: the first sees 1 and is cut short, later ones see
      // more than 1 and get the whole reply.
      if (tcp_ == Tcp::HalfThenOnce && tcpQueries_ > 1) {
        sendFramed(connection, reply, reply.size());
        return;
      }
      sendFramed(connection, reply, reply.size() / 2);
      // shutdown() ends the connection for the client but keeps the descriptor, which the
      // destructor closes; closing it here too would close the number twice.
      shutdown(connection, SHUT_RDWR);
      return;
    case Tcp::Silent:
    case Tcp::None:
      return;
  }
}

}  // namespace tamsevo::testing_dns
