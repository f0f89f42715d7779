// The answer sets of a map, how many subnets got each, and how each is drawn.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

enum class AnswerKind {
  kAddresses,    // a reply with at least one address
  kOtherSets,    // the smaller address sets of a map with many, drawn alike
  kNoAddresses,  // a reply without addresses: one entry per rcode (NODATA, NXDOMAIN, ...)
  kNoReply,      // no reply at all: the record carries the last failure
};

// What a cell's fill carries over its colour.
enum class Mark {
  kNone,
  kDots,    // a dot in the middle of each 6 px tile
  kChecks,  // a checkerboard of 3 px squares
};

// How the cells of one legend entry are filled.
struct Fill {
  std::string colour;  // "#rrggbb", the whole cell
  Mark mark = Mark::kNone;
  std::string markColour;  // "#rrggbb"; empty without a mark
};

struct LegendEntry {
  AnswerKind kind = AnswerKind::kAddresses;
  std::vector<std::string> answers;  // sorted; empty unless kind is kAddresses
  std::string rcode;                 // the replies' rcode when kind is kNoAddresses
  size_t sets = 1;                   // answer sets drawn as this entry: more than 1 for kOtherSets
  size_t subnets = 0;                // records with this answer set, inferred ones included
  size_t inferred = 0;               // of those, the records inferred from a covering reply
  Fill fill;
};

struct Legend {
  // Most subnets first, ties in order of first appearance; a kOtherSets entry comes last.
  std::vector<LegendEntry> entries;
  std::vector<size_t> entryOfRecord;  // for each record, the index of its entry
  size_t answerSets = 0;              // distinct answer sets, each rcode and "no reply" one too
};

// A map with more address sets than this draws the largest kOwnColourSets - 1 in colours of
// their own and the others as one kOtherSets entry, so that its legend stays short and its
// colours far apart.
inline constexpr size_t kOwnColourSets = 12;

// Groups the records by answer set and gives each entry its fill: address sets their colour
// from answerSetColours, replies without addresses a grey (and a mark) per rcode.
Legend buildLegend(const std::vector<MapRecord>& records);

// The same for the records at `indexes`; entryOfRecord then has one entry per index.
Legend buildLegend(const std::vector<MapRecord>& records, const std::vector<size_t>& indexes);

// The fixed qualitative palette the first colours come from; it has no greys, which stand for
// records without addresses.
const std::vector<std::string_view>& answerPalette();

// The colour of records without a reply (dark grey).
inline constexpr std::string_view kNoReplyColour = "#404040";

// The fill of replies without addresses with `rcode`. NOERROR (NODATA), NXDOMAIN, SERVFAIL and
// REFUSED have fills of their own; any other rcode takes the fill at `otherIndex` of the rest,
// its place among the other rcodes of the map in byte order.
Fill noAddressesFill(std::string_view rcode, size_t otherIndex);

// The fill of the smaller answer sets grouped as one entry: a checkerboard in two colours that
// no answer set and no grey has.
Fill otherSetsFill();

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
