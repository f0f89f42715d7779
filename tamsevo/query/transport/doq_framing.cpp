/*
 * Turns one packed DNS message into the octets of a QUIC stream and takes it back out of a
 * finished reply stream. The agreed protocol name selects one of two framings, which the query and
 * reply functions both take as an argument. The reply check judges a whole stream, so it must run
 * after the stream has ended: earlier, a prefixed message looks cut short and an unprefixed one
 * passes although incomplete.
 */
#include "tamsevo/query/transport/doq_framing.h"

#include <cstdio>

#include "tamsevo/query/transport/net/dns_stream_frame.h"

namespace tamsevo {

DoqFraming doqFraming(std::string_view alpn) {
  // Every name but "doq" selects the unprefixed form, the empty name of an unfinished handshake
  // included, so a caller must substitute a name first if it wants the prefix.
  return alpn == "doq" ? DoqFraming::LengthPrefixed : DoqFraming::ToEndOfStream;
}

Result<std::vector<uint8_t>> doqQueryFrame(std::span<const uint8_t> packed, DoqFraming framing) {
  if (framing == DoqFraming::LengthPrefixed) return lengthPrefixed(packed);
  if (Status fits = checkStreamLength(packed.size()); !fits.ok()) return fits.error();
  return std::vector<uint8_t>(packed.begin(), packed.end());
}

Result<std::span<const uint8_t>> doqReplyMessage(std::span<const uint8_t> stream,
                                                 DoqFraming framing) {
  if (stream.empty()) return Error("the reply stream ended without a message");
  if (framing == DoqFraming::ToEndOfStream) {
    if (stream.size() > 65535) {
      return Error("the reply is longer than 65535 octets: " + std::to_string(stream.size()));
    }
    return stream;
  }
  if (stream.size() < 2) return Error("the reply stream ended inside the length prefix");
  const size_t length = prefixedLength(stream.first<2>());
  if (length == 0) return Error("the reply stream announces an empty message");
  // With a prefix of 00 05, seven octets in the stream give got = 5 and pass; six fail as 4 of 5,
  // and eight fail with 1 octet after the message.
  const size_t got = stream.size() - 2;
  if (got < length) {
    return Error("the reply stream ended after " + std::to_string(got) + " of " +
                 std::to_string(length) + " octets of the message");
  }
  if (got > length) {
    return Error("the reply stream carries " + std::to_string(got - length) +
                 " octets after the message");
  }
  // The result is a view into the caller's buffer, which must outlive it.
  return stream.subspan(2);
}

std::string doqErrorName(uint64_t code) {
  static constexpr const char* kNames[] = {"DOQ_NO_ERROR",       "DOQ_INTERNAL_ERROR",
                                           "DOQ_PROTOCOL_ERROR", "DOQ_REQUEST_CANCELLED",
                                           "DOQ_EXCESSIVE_LOAD", "DOQ_UNSPECIFIED_ERROR"};
  if (code < std::size(kNames)) return kNames[code];
  if (code == 0xd098ea5e) return "DOQ_ERROR_RESERVED";
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(code));
  return text;
}

}  // namespace tamsevo
