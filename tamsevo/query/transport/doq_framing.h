// DNS over QUIC framing (RFC 9250, section 4.2), apart from the connection: one query per
// stream, and the reply read from the whole stream once the server has ended it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// The application protocols a DNS-over-QUIC client offers, in order of preference.
inline constexpr std::string_view kDoqAlpns[] = {"doq", "doq-i00", "dq", "doq-i02"};

// How messages are framed on a stream: RFC 9250 puts a two-octet length in front; the drafts
// named by the other protocols send the message alone, ended by the stream's FIN.
enum class DoqFraming { LengthPrefixed, ToEndOfStream };

// The framing of the protocol the server chose.
DoqFraming doqFraming(std::string_view alpn);

// The most a reply stream may carry: one message of at most 65,535 octets and its prefix.
inline constexpr size_t kDoqMaxStream = 2 + 65535;

// The stream data that carries one packed query; the error of checkStreamLength for a message
// longer than a stream may carry.
Result<std::vector<uint8_t>> doqQueryFrame(std::span<const uint8_t> packed, DoqFraming framing);

// The one DNS message of a whole reply stream (its FIN received). Fails when the stream ends
// before the length it announced, carries anything after the message, is empty, or is longer
// than one message may be.
Result<std::span<const uint8_t>> doqReplyMessage(std::span<const uint8_t> stream,
                                                 DoqFraming framing);

// The name of a DNS-over-QUIC error code (RFC 9250, section 8.4), or its number.
std::string doqErrorName(uint64_t code);

}  // namespace tamsevo
