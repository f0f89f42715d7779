// The answer sets of a map, how many subnets got each, and the colour each is drawn in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

enum class AnswerKind {
  kAddresses,    // a reply with at least one address
  kNoAddresses,  // a reply without addresses (NXDOMAIN, NODATA, REFUSED, ...)
  kNoReply,      // no reply at all: the record carries the last failure
};

struct LegendEntry {
  AnswerKind kind = AnswerKind::kAddresses;
  std::vector<std::string> answers;  // sorted; empty unless kind is kAddresses
  size_t subnets = 0;                // records with this answer set, inferred ones included
  size_t inferred = 0;               // of those, the records inferred from a covering reply
  std::string colour;                // "#rrggbb"
};

struct Legend {
  std::vector<LegendEntry> entries;   // most subnets first; ties in order of first appearance
  std::vector<size_t> entryOfRecord;  // for each record, the index of its entry
};

// Groups the records by answer set and colours each set (see answerSetColours).
Legend buildLegend(const std::vector<MapRecord>& records);

// The fixed qualitative palette the first colours come from; it has no greys, which stand for
// records without addresses.
const std::vector<std::string_view>& answerPalette();

// The colour of records without a reply (dark grey) and of replies without addresses (light
// grey).
inline constexpr std::string_view kNoReplyColour = "#404040";
inline constexpr std::string_view kNoAddressesColour = "#c8c8c8";

// The colours of distinct answer-set keys (the sorted addresses joined by blanks), index for
// index. A colour depends on the key and on the other keys only where two keys compete for
// one colour, never on counts or on the order of `keys`, so a set keeps its colour from run to
// run. Each key's 64-bit FNV-1a hash picks a palette slot; the keys are served in byte order,
// and a key whose slot is taken probes the following slots. Once every palette colour is
// given, a key gets a hue from its hash (saturation 60%, lightness 42/54/66% by the hash too),
// turned by the golden angle while that colour is already given, so no two keys share one.
std::vector<std::string> answerSetColours(const std::vector<std::string>& keys);

// The key of an answer set: its sorted addresses joined by blanks.
std::string answerSetKey(std::vector<std::string> answers);

}  // namespace tamsevo
