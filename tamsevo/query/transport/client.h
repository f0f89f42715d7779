// What every kind of DNS client offers, the settings it is made with, and its time-out notice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/transport/driven_exchange.h"

namespace tamsevo {

// How a client's own notices read: tamsevo's fixed lines, or lines that say in plain words what
// happened, the datagrams a plain exchange skipped included.
enum class NoticeStyle { Fixed, Plain };

// Settings handed to every DNS client.
struct ResolverOptions {
  int64_t timeout = 1;  // seconds; 0 means the system's limits, below 0 fail at once
  bool skipVerify = false;
  std::vector<std::string> httpVersions{"h2", "http/1.1"};
  // How replies are parsed where programs differ.
  dns::UnpackRules unpack;
  NoticeStyle notices = NoticeStyle::Fixed;
};

// A client for one resolver, used by one task, one exchange at a time.
class ResolverClient {
 public:
  virtual ~ResolverClient() = default;
  // Sends the query and gives the resolver's whole reply, carrying the query's ID.
  virtual Result<dns::Message> exchange(const dns::Message& query) = 0;
  // An exchange of this client that a loop waiting on many sockets can drive, or nothing when
  // the client's exchanges can only block. With keepSocket the exchange keeps its socket open
  // for its next begin(). The client must outlive it.
  virtual std::unique_ptr<DrivenExchange> drivenExchange(bool /*keepSocket*/) { return nullptr; }
  // Releases what the client holds; the client is not used afterwards.
  virtual Status close() = 0;
};

// Writes the client's line for an attempt whose error is a time-out ("response received", or in
// plain words "no reply in time"), naming the address and the transport ("udp" or "tcp"); gives
// the error back unchanged.
Error noteTimeout(NoticeStyle style, Error error, const std::string& address, const char* proto);

// In plain words only: a datagram that was not the reply was skipped, and what it was.
void noteSkipped(NoticeStyle style, const std::string& address, const char* proto,
                 const std::string& what);

}  // namespace tamsevo
