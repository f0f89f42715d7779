// Domain names and character-strings between their wire form and their presentation text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/query/message/wire.h"

namespace tamsevo::dns {

// True when name ends in a "." that is not itself escaped (an even number of backslashes,
// zero included, directly before it).
bool isFullyQualified(std::string_view name);

// Writes the labels of a fully qualified name text, never compressed. "\DDD" stands for one
// octet (DDD taken modulo 256), "\X" for the character X. Fails with "dns: domain must be fully
// qualified", "dns: bad rdata" for an empty label or one over 63 octets, or "dns: domain name
// exceeded 255 wire-format octets", whichever fault comes first from the left.
Status writeName(WireWriter& out, std::string_view name);

// Whether two name texts stand for the same name: the same label octets (escapes read as
// writeName reads them), ASCII letters compared without regard to case. Texts that are no
// fully qualified names are compared as texts, ASCII case ignored.
bool equalNames(std::string_view a, std::string_view b);

// Reads a name at the cursor, following compression pointers, and gives its presentation text
// ("." for the root). A malformed name is a fault of the reader.
std::string readName(WireReader& in);
// The same into `text`, whose room is reused; empty after a fault.
void readName(WireReader& in, std::string& text);

// The presentation text of one character-string's octets.
std::string characterStringText(std::span<const uint8_t> octets);

// The octets of a character-string's presentation text, the inverse of characterStringText:
// "\DDD" stands for one octet (DDD taken modulo 256), "\X" for the character X.
std::vector<uint8_t> characterStringOctets(std::string_view text);

}  // namespace tamsevo::dns
