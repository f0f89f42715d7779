// One plain DNS exchange (RFC 1035): the query over UDP, asked again over TCP when the reply is
// truncated or answers another question; or over TCP alone. Every rule by which a plain exchange
// accepts a reply lives here, for the blocking client and for loops that drive many exchanges:
// - over UDP a datagram that carries another message ID is skipped and waiting goes on (it may
//   answer an earlier query on a kept socket); over TCP another ID fails the exchange;
// - a network failure (a time-out included) sends the query once more on a new socket, with a
//   time limit of its own;
// - the reply must hold the query's single question (type, and name without regard to case).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/client.h"
#include "tamsevo/query/transport/driven_exchange.h"
#include "tamsevo/query/transport/net/socket.h"

namespace tamsevo {

class PlainExchange;
struct PlainTarget;

// One connected UDP socket that the kept exchanges of a target share, many queries in flight on
// it at once: their queries go out together (one system call for many where the system allows),
// and each datagram read is handed to the exchange that waits for its message ID. A datagram
// that no exchange waits for is skipped, as a late reply to an earlier query. When the socket
// fails, every exchange on it takes that as its own network failure.
class SharedUdpSocket final : public QueuedSends {
 public:
  explicit SharedUdpSocket(PlainTarget& target) : target_(target) {}
  ~SharedUdpSocket() override;

  SocketHandle handle() const { return socket_.get(); }
  // Dials the socket unless it is open.
  Status open(const std::vector<SocketAddress>& endpoints);
  // Takes the exchange's query (its ID and packed form) into the queue; false when another
  // exchange on the socket waits for the same ID.
  bool join(PlainExchange& exchange, uint16_t id, size_t receiveSize);
  // The exchange no longer waits on the socket (its deadline passed, or it is going away).
  void leave(PlainExchange& exchange);
  void flush() override;
  // Reads the datagrams the socket holds and hands each to its exchange.
  void receive();

 private:
  // The socket failed: it closes, and each exchange on it learns the error.
  void failAll(const Error& error);

  PlainTarget& target_;
  UniqueSocket socket_;
  std::vector<PlainExchange*> byId_;  // 65,536 entries once used: who waits for each ID
  std::vector<PlainExchange*> queue_;  // whose queries are still to go out, in order
  std::vector<std::span<const uint8_t>> sending_;
  // Datagrams read in one call: their buffers, laid end to end, and their lengths.
  std::vector<uint8_t> buffer_;
  size_t bufferSize_ = 0;
  std::vector<std::span<uint8_t>> buffers_;
  std::vector<size_t> lengths_;
};

// The resolver that plain exchanges talk to. Exchanges that keep their sockets share the
// endpoints found for the first of them, and the socket `shared`; the others look the
// resolver's name up every time.
struct PlainTarget {
  ResolverAddress address;
  ResolverOptions options;
  std::optional<Result<std::vector<SocketAddress>>> keptEndpoints;
  std::unique_ptr<SharedUdpSocket> shared;
};

class PlainExchange final : public DrivenExchange {
 public:
  // An exchange with the target's resolver; the target must outlive it. With keepSocket its
  // query goes out first on the socket that the target's kept exchanges share, which stays open
  // for their next ones; a second try after a network failure, or a query whose ID another
  // exchange there waits for, goes on a socket of its own.
  PlainExchange(PlainTarget& target, bool keepSocket);
  ~PlainExchange() override;
  PlainExchange(const PlainExchange&) = delete;
  PlainExchange& operator=(const PlainExchange&) = delete;

  void begin(const dns::Message& query) override;
  std::optional<ExchangeWait> waitingFor() const override;
  void readable() override;
  void expired() override;
  bool over() const override { return stage_ == Stage::Over; }
  Result<dns::Message> finish() override;
  // Swaps the reply in: the exchange reads its next reply over the message given.
  Status finishInto(dns::Message& reply) override;

 private:
  enum class Stage {
    Idle,         // before begin, and after finish
    AwaitingUdp,  // the query went out on the UDP socket; its reply is awaited until deadline_
    OverTcp,      // the exchange goes on over TCP, which finish() runs
    Over,         // error_ holds the failure, else reply_ the reply
  };

  // The endpoints to dial, or why there are none.
  Result<const std::vector<SocketAddress>*> endpoints();
  // Dials a UDP socket when there is none and sends the query on it, starting a time limit.
  void sendUdp();
  // Sending or receiving failed: once more on a new socket, else the exchange fails.
  void udpFailed(const Error& error);
  // A datagram with the query's ID: the reply, the fall-back over TCP, or a failure.
  void takeDatagram(std::span<const uint8_t> datagram);
  // The shared socket's: the query went out; it could not (a failed send, or the socket
  // failed); a datagram with the query's ID came.
  friend class SharedUdpSocket;
  void sharedSent() { queued_ = false; }
  void sharedFailed(const Error& error);
  void takeShared(std::span<const uint8_t> datagram);
  std::span<const uint8_t> packed() const { return packed_; }
  // The exchange over TCP, from dialing to the question's check.
  Result<dns::Message> exchangeOverTcp();
  void leaveUdp();
  // The exchange failed; or its reply is in reply_.
  void end(Error error);
  void replied();
  Error exchanging(const char* proto, const Error& error) const;
  // Writes the client's time-out notice for the error, when it is one.
  Error noted(Error error, const char* proto) const;

  PlainTarget& target_;
  const bool keepSocket_;
  Stage stage_ = Stage::Idle;
  const dns::Message* query_ = nullptr;
  std::optional<Result<std::vector<SocketAddress>>> ownEndpoints_;
  const std::vector<SocketAddress>* endpoints_ = nullptr;
  // The query packed once for every socket of the exchange, or why it could not be; the room
  // is reused by the next query.
  std::vector<uint8_t> packed_;
  std::optional<Error> packError_;
  UniqueSocket socket_;  // the exchange's own
  bool onShared_ = false;  // the query awaits its reply on the shared socket
  bool queued_ = false;    // and is still to go out
  uint16_t sharedId_ = 0;  // the ID it waits for there
  SteadyTime deadline_{};
  bool sentAgain_ = false;  // the query went out on a second socket after a network failure
  // Only the octets received are read: the buffer is never cleared, and grows only when a query
  // asks for larger replies than the one before.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_ = 0;
  size_t receiveSize_ = 0;  // the query's: a larger datagram is cut, and fails to unpack
  std::optional<Error> error_;
  // The reply, read over the last one so that its room is reused.
  dns::Message reply_;
};

// Checks that a reply answers the query's single question: its type, and its name compared as a
// name (the same label octets, ASCII letters without regard to case).
Status checkQuestion(const dns::Message& query, const dns::Message& reply);

}  // namespace tamsevo
