/*
 * Runs many DNS lookups side by side on the calling thread, each in a slot with its own UDP socket
 * and deadline. start takes a free slot and sends its query; collect waits for the busy slots'
 * sockets, reads replies and treats passed deadlines as network failures. A failure is first sent
 * again, then costs an attempt, and when the attempts are used up finish frees the slot and hands
 * over its record. Only the stop flag is made for use from another thread. lookupRunner picks this
 * way for plain UDP and worker threads otherwise.
 */
#include "tamsevo/map/udp_runner.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tamsevo/map/thread_runner.h"
#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/transport/net/time_limits.h"
#include "tamsevo/query/transport/resolver_target.h"

namespace tamsevo {
namespace {

using std::chrono::steady_clock;

// The UDP length field has 16 bits, so no datagram is cut short in a buffer of this size.
constexpr size_t kLargestDatagram = 65535;
// How long collect waits at most before it looks at the stop flag again.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// The ID is a DNS message's first two octets, high one first: 0x12 0x34 gives 0x1234. The caller
// must make sure that both are there.
uint16_t wireId(std::span<const uint8_t> wire) {
  return static_cast<uint16_t>(wire[0] << 8 | wire[1]);
}

ResolverAddress overTcp(ResolverAddress address) {
  address.kind = TransportKind::PlainTcp;
  return address;
}

}  // namespace

std::unique_ptr<LookupRunner> lookupRunner(const MapSettings& settings) {
  auto address = parseResolverAddress(settings.resolver);
  // An address that does not parse goes to ThreadRunner too, which writes a failure to open its
  // client into the lookup's record.
  if (address.ok() && address->kind == TransportKind::PlainUdp) {
    return std::make_unique<UdpRunner>(std::move(*address), settings);
  }
  return std::make_unique<ThreadRunner>(settings);
}

UdpRunner::UdpRunner(ResolverAddress address, MapSettings settings)
    : address_(std::move(address)),
      settings_(std::move(settings)),
      tcp_(overTcp(address_), settings_.client),
      slots_(static_cast<size_t>(std::max<int64_t>(1, settings_.parallel))),
      buffer_(kLargestDatagram) {
  // Filled from the highest index down, so that start, which takes from the back, begins with slot
  // 0: three slots give 2, 1, 0. slots_ must keep its size from here on, as finish and collect
  // rely on the slots' addresses.
  for (size_t i = slots_.size(); i-- > 0;) free_.push_back(i);
}

Error UdpRunner::exchanging(const Error& error) const {
  return wrap("exchanging with " + address_.display() + " over udp", error);
}

void UdpRunner::start(size_t index, const Subnet& subnet) {
  if (free_.empty()) return;  // the caller keeps to `parallel`
  Slot& slot = slots_[free_.back()];
  free_.pop_back();
  slot.busy = true;
  slot.index = index;
  slot.subnet = subnet;
  // finish moved the last lookup's record away; a new one also sets the attempts back for
  // nextAttempt to count.
  slot.record = MapRecord();
  slot.record.subnet = subnet.text();
  // A lookup can fail for good before start returns, and start has no list to report to; early_
  // holds such records until the next collect.
  nextAttempt(slot, early_);
}

void UdpRunner::nextAttempt(Slot& slot, std::vector<FinishedLookup>& finished) {
  // With retries at 2, the counts 0, 1 and 2 each allow another attempt and 3 ends the lookup,
  // with the last error still in its record.
  if (slot.record.attempts > settings_.question.retries) {
    finish(slot, finished);
    return;
  }
  ++slot.record.attempts;
  // A fresh message ID for every attempt, so a late reply to an earlier one is skipped.
  slot.query = buildClientSubnetQuery(settings_.question.domain, settings_.question.type,
                                      slot.subnet.address(), slot.subnet.length);
  auto packed = dns::pack(slot.query);
  if (!packed.ok()) {
    attemptFailed(slot, exchanging(packed.error()), finished);
    return;
  }
  slot.packed = std::move(*packed);
  // Set once per attempt, before any dialing, so ms also covers a second sending and a repeat over
  // TCP.
  slot.attemptStart = steady_clock::now();
  slot.sentAgain = false;
  send(slot, !slot.socket, finished);
}

void UdpRunner::send(Slot& slot, bool newSocket, std::vector<FinishedLookup>& finished) {
  if (newSocket) {
    // Resolved at the first dial and then shared by all slots.
    if (!endpoints_) endpoints_ = resolverEndpoints(address_, settings_.client.timeout);
    if (!endpoints_->ok()) {
      attemptFailed(slot, noteTimeout(endpoints_->error(), address_.display(), "udp"), finished);
      return;
    }
    (void)slot.socket.reset();
    // The old socket is given up before dialing, so after a failed dial the slot has none and its
    // next attempt dials again.
    auto socket = dial(SocketKind::Udp, **endpoints_, dialLimit(settings_.client.timeout));
    if (!socket.ok()) {
      const std::string what = "dialing " + address_.hostPort() + " over udp";
      attemptFailed(slot,
                    noteTimeout(wrap(slot.sentAgain ? what + " again" : what, socket.error()),
                                address_.display(), "udp"),
                    finished);
      return;
    }
    slot.socket = std::move(*socket);
  }
  // Taken anew at each sending, so the second one gets a whole time-out of its own.
  slot.deadline = plainExchangeDeadline(settings_.client.timeout);
  if (Status sent = writeSocket(slot.socket.get(), SocketKind::Udp, slot.packed, slot.deadline);
      !sent.ok()) {
    networkFailure(slot, sent.error(), finished);
  }
}

void UdpRunner::networkFailure(Slot& slot, const Error& error,
                               std::vector<FinishedLookup>& finished) {
  if (!slot.sentAgain) {
    // Must be set before send, which comes back here when its write fails; the flag then ends the
    // attempt instead of sending forever.
    slot.sentAgain = true;
    send(slot, true, finished);
    return;
  }
  attemptFailed(slot, noteTimeout(exchanging(error), address_.display(), "udp"), finished);
}

void UdpRunner::attemptFailed(Slot& slot, const Error& error,
                              std::vector<FinishedLookup>& finished) {
  slot.record.error = error.message();
  nextAttempt(slot, finished);
}

void UdpRunner::receive(Slot& slot, std::vector<FinishedLookup>& finished) {
  for (;;) {
    const SocketIo io = receiveSome(slot.socket.get(), SocketKind::Udp, buffer_);
    if (io.kind == SocketIo::Kind::WouldBlock) return;
    if (io.kind == SocketIo::Kind::Failed) {
      networkFailure(
          slot,
          socketIoError("read", slot.socket.get(), SocketKind::Udp, socketErrorText(io.error)),
          finished);
      return;
    }
    std::span<const uint8_t> datagram(buffer_.data(), io.count);
    // Datagrams with another ID answer earlier attempts: skipped.
    if (datagram.size() >= 2 && wireId(datagram) != slot.query.Id) continue;
    answer(slot, datagram, finished);
    // Stops here because answer may have ended the lookup or begun an attempt with another ID and
    // socket.
    return;
  }
}

void UdpRunner::answer(Slot& slot, std::span<const uint8_t> datagram,
                       std::vector<FinishedLookup>& finished) {
  auto reply = dns::unpack(datagram);
  if (!reply.ok()) {
    attemptFailed(slot, exchanging(reply.error()), finished);
    return;
  }
  // The TCP exchange asks the same query again, and its outcome decides the attempt.
  if (reply->Truncated || !checkQuestion(slot.query, *reply).ok()) {
    reply = tcp_.exchange(slot.query);
    if (!reply.ok()) {
      attemptFailed(slot, reply.error(), finished);
      return;
    }
  }
  slot.record.ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - slot.attemptStart)
          .count();
  slot.record.error.reset();
  readReply(*reply, settings_.question.type, slot.record);
  finish(slot, finished);
}

void UdpRunner::finish(Slot& slot, std::vector<FinishedLookup>& finished) {
  finished.push_back({slot.index, std::move(slot.record)});
  slot.busy = false;
  // The slot's index is its distance from the start of slots_. Its socket stays open for the next
  // lookup.
  free_.push_back(static_cast<size_t>(&slot - slots_.data()));
}

bool UdpRunner::collect(SteadyTime until, std::vector<FinishedLookup>& finished) {
  for (FinishedLookup& done : early_) finished.push_back(std::move(done));
  early_.clear();
  for (;;) {
    if (stopped_.load()) return false;
    if (!finished.empty()) return true;
    SteadyTime now = steady_clock::now();
    // Sleeps to the nearest of three times: with until 5 s away and a slot's deadline in 40 ms, it
    // wakes after 40 ms; with no deadline near, after 100 ms.
    SteadyTime wakeAt = std::min(until, now + kStopCheck);
    waiting_.clear();
    waitingSlots_.clear();
    for (Slot& slot : slots_) {
      if (!slot.busy) continue;
      if (slot.deadline <= now) {
        networkFailure(
            slot, socketIoError("read", slot.socket.get(), SocketKind::Udp, "i/o timeout", true),
            finished);
        // The slot may now have another socket and deadline, so it is waited for from the next
        // round on.
        continue;
      }
      wakeAt = std::min(wakeAt, slot.deadline);
      waiting_.push_back(slot.socket.get());
      waitingSlots_.push_back(&slot);
    }
    if (!finished.empty()) return true;
    if (waiting_.empty()) {
      std::this_thread::sleep_until(wakeAt);
    } else {
      // waiting_, readable_ and waitingSlots_ run in step: entry i of each belongs to the same
      // slot.
      readable_.assign(waiting_.size(), 0);
      auto ready = waitAnyReadable(waiting_, readable_, wakeAt);
      if (ready.ok()) {
        for (size_t i = 0; i < waiting_.size(); ++i) {
          if (readable_[i]) receive(*waitingSlots_[i], finished);
        }
      }
    }
    if (!finished.empty()) return !stopped_.load();
    // Checked after the wait, so a call whose time has already passed still looks at the sockets
    // once. True with nothing finished means that time ran out.
    if (steady_clock::now() >= until) return !stopped_.load();
  }
}

}  // namespace tamsevo
