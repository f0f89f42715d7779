// The fuzz entry points, callable without libFuzzer so that the saved corpora and crash
// reproducers also run as ordinary tests. Each one aborts when an invariant does not hold.
#pragma once

#include <cstdint>
#include <span>

namespace tamsevo::fuzz {

// Unpacks the input as a reply; a reply that parses must render as JSON text that reads back
// into a DnsResponse agreeing with the message (flags, one answer per record, an address only
// for A and AAAA records). A reply that does not parse must fail with a "dns: " error.
// The same input is also read as a whole DNS-over-QUIC reply stream, in both framings: what
// the framing reader accepts must be one message that fills the stream, and a length-prefixed
// one is checked as a reply too.
void replyInput(std::span<const uint8_t> input);

// The reply checks on one DNS message.
void replyMessage(std::span<const uint8_t> input);

// Parses the input as a resolver address (DNS stamps included) and as a host name; an address
// that parses must name itself without its password.
void addressInput(std::span<const uint8_t> input);

// Reads the input as one DNSCrypt certificate record, as a certificate reply whose TXT records
// are read and chosen from, and as a sealed reply to a session; none of them may pass the
// signature or the box, and every refusal must say why.
void certificateInput(std::span<const uint8_t> input);

// Reads the input as the octets an HTTP/1.1 server sent in answer to one GET, once whole and
// once split into small pieces; both must give the same response or both a refusal that says
// why, and a response's body stays within the limit.
void http1Input(std::span<const uint8_t> input);

// Decodes the input as the payload of a DNS stamp (written as "sdns://" and its base64url); a
// stamp that decodes must, written out again from its fields, decode to the same fields, and
// the address parser must refuse every stamp the decoder refuses.
void stampInput(std::span<const uint8_t> input);

}  // namespace tamsevo::fuzz
