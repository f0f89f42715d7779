// Plain DNS over UDP for many lookups at once from one thread: one kept, connected socket per
// lookup slot, all of them waited for together.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "tamsevo/map/lookup_runner.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/transport/net/socket.h"
#include "tamsevo/query/transport/plain_client.h"

namespace tamsevo {

// Each exchange keeps the rules of the plain client: a datagram with another ID is skipped, a
// network failure (a time-out included) sends the query once more on a new socket with a fresh
// time-out, and a truncated reply, or one that answers another question, is asked again over
// TCP (that exchange runs on the calling thread). A slot's socket is kept for its next lookups.
class UdpRunner final : public LookupRunner {
 public:
  UdpRunner(ResolverAddress address, MapSettings settings);

  void start(size_t index, const Subnet& subnet) override;
  bool collect(SteadyTime until, std::vector<FinishedLookup>& finished) override;
  void stop() override { stopped_.store(true); }

 private:
  struct Slot {
    UniqueSocket socket;
    bool busy = false;
    size_t index = 0;
    Subnet subnet;
    MapRecord record;
    dns::Message query;
    std::vector<uint8_t> packed;
    SteadyTime attemptStart{};
    SteadyTime deadline{};
    bool sentAgain = false;  // the attempt's query went out once more after a network failure
  };

  // Starts the slot's next attempt with a fresh ID, or ends the lookup when none is left.
  void nextAttempt(Slot& slot, std::vector<FinishedLookup>& finished);
  // Sends the attempt's query on the slot's socket (a new one first when `newSocket`).
  void send(Slot& slot, bool newSocket, std::vector<FinishedLookup>& finished);
  // A network failure of the attempt: once more on a new socket, else the attempt fails.
  void networkFailure(Slot& slot, const Error& error, std::vector<FinishedLookup>& finished);
  // The attempt fails with the error; the next one starts, if any is left.
  void attemptFailed(Slot& slot, const Error& error, std::vector<FinishedLookup>& finished);
  // Reads every datagram waiting on the slot's socket.
  void receive(Slot& slot, std::vector<FinishedLookup>& finished);
  // A datagram with the attempt's ID: the lookup's reply, or its failure.
  void answer(Slot& slot, std::span<const uint8_t> datagram, std::vector<FinishedLookup>& finished);
  void finish(Slot& slot, std::vector<FinishedLookup>& finished);
  Error exchanging(const Error& error) const;

  const ResolverAddress address_;
  const MapSettings settings_;
  PlainClient tcp_;  // for truncated replies
  std::optional<Result<std::vector<SocketAddress>>> endpoints_;
  std::vector<Slot> slots_;
  std::vector<uint8_t> buffer_;
  std::vector<size_t> free_;           // slots without a lookup
  std::vector<FinishedLookup> early_;  // lookups that ended as they started
  // collect's lists of the sockets it waits for, kept between calls.
  std::vector<SocketHandle> waiting_;
  std::vector<Slot*> waitingSlots_;
  std::vector<uint8_t> readable_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tamsevo
