/*
 * Sorts records into legend entries, one for each distinct set of addresses, each rcode of replies
 * without addresses, and the lack of a reply, and gives each entry a fill. buildLegend runs the
 * steps in a fixed order: findSets groups and counts, a sort by subnets ranks the groups, and
 * giveFills colours them and marks the address sets to be merged. The merged ones become a single
 * last entry, and each record's index is then translated to the final order. Colours come from
 * hashes of the answer-set keys, not from counts or record order.
 */
#include "tamsevo/map/picture/picture_legend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <numeric>
#include <set>

namespace tamsevo {
namespace {

// 64-bit FNV-1a. The result depends on the bytes alone, so a key hashes alike in each run and on
// each platform, which std::hash does not promise; another hash would recolour the maps.
uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed, and the
    // hash would differ between platforms.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// "#rrggbb" of a hue in degrees, saturation and lightness in [0, 1].
std::string hslColour(double hue, double saturation, double lightness) {
  // Hue 120 with saturation 1 and lightness 0.5 gives chroma 1, h 2 and x 0, so the third branch
  // sets g to 1; m is 0 and the text is "#00ff00".
  const double chroma = (1 - std::fabs(2 * lightness - 1)) * saturation;
  const double h = std::fmod(hue, 360.0) / 60.0;
  const double x = chroma * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = chroma, g = x;
  } else if (h < 2) {
    r = x, g = chroma;
  } else if (h < 3) {
    g = chroma, b = x;
  } else if (h < 4) {
    g = x, b = chroma;
  } else if (h < 5) {
    r = x, b = chroma;
  } else {
    r = chroma, b = x;
  }
  const double m = lightness - chroma / 2;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "#";
  for (double part : {r, g, b}) {
    // The clamp keeps both hex digits inside kHex even if floating-point error pushes a channel
    // just past its range.
    const int value = std::clamp(static_cast<int>(std::lround((part + m) * 255)), 0, 255);
    text += kHex[value >> 4];
    text += kHex[value & 0xF];
  }
  return text;
}

// Addresses win over the rcode: a record that has any is an address set whatever its rcode.
// kOtherSets is never returned; buildLegend alone makes that entry.
AnswerKind kindOf(const MapRecord& record) {
  if (!record.answers.empty()) return AnswerKind::kAddresses;
  // A record inferred from a reply carries that reply's rcode; only a record without any reply
  // has none.
  return record.rcode ? AnswerKind::kNoAddresses : AnswerKind::kNoReply;
}

// What tells the entries of one kind apart: the answer-set key of address sets, the rcode of
// replies without addresses.
std::string entryKey(const MapRecord& record, AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kAddresses:
      return answerSetKey(record.answers);
    case AnswerKind::kNoAddresses:
      // Safe to dereference only because kindOf gives kNoAddresses solely to records with an
      // rcode; pass the kind it returned for this same record.
      return *record.rcode;
    case AnswerKind::kOtherSets:
    case AnswerKind::kNoReply:
      return {};
  }
  return {};
}

constexpr std::string_view kLightGrey = "#e0e0e0";
constexpr std::string_view kMiddleGrey = "#b4b4b4";
constexpr std::string_view kDarkGrey = "#888888";
constexpr std::string_view kBlack = "#000000";
constexpr std::string_view kWhite = "#ffffff";

// A fill as views, so that the tables below can be constexpr; fill() copies the views into the
// strings a Fill owns.
struct FillText {
  std::string_view colour;
  Mark mark = Mark::kNone;
  std::string_view markColour;

  Fill fill() const { return Fill{std::string(colour), mark, std::string(markColour)}; }
};

// The commonest rcodes of replies without addresses, each with a fill of its own.
struct RcodeFill {
  std::string_view rcode;
  FillText fill;
};
constexpr RcodeFill kRcodeFills[] = {
    {"NOERROR", {kLightGrey, Mark::kNone, {}}},
    {"NXDOMAIN", {kMiddleGrey, Mark::kNone, {}}},
    {"SERVFAIL", {kDarkGrey, Mark::kNone, {}}},
    {"REFUSED", {kMiddleGrey, Mark::kDots, kBlack}},
};

// The fills of rarer rcodes: the greys above with the marks they do not use yet.
constexpr FillText kOtherRcodeFills[] = {
    {kLightGrey, Mark::kDots, kBlack},        {kDarkGrey, Mark::kDots, kWhite},
    {kLightGrey, Mark::kChecks, kMiddleGrey}, {kMiddleGrey, Mark::kChecks, kDarkGrey},
    {kDarkGrey, Mark::kChecks, kMiddleGrey},
};

// Must consult the same table as noAddressesFill: giveFills numbers just the rcodes rejected here,
// and that number picks their spare fill.
bool hasOwnFill(std::string_view rcode) {
  return std::any_of(std::begin(kRcodeFills), std::end(kRcodeFills),
                     [&](const RcodeFill& known) { return known.rcode == rcode; });
}

}  // namespace

// otherIndex matters only for an rcode outside kRcodeFills. There are five spare fills, so index 5
// gets the first one again.
Fill noAddressesFill(std::string_view rcode, size_t otherIndex) {
  for (const RcodeFill& known : kRcodeFills) {
    if (known.rcode == rcode) return known.fill.fill();
  }
  // A map with more rare rcodes than fills reuses them; their tooltips tell them apart.
  return kOtherRcodeFills[otherIndex % std::size(kOtherRcodeFills)].fill();
}

Fill otherSetsFill() {
  return FillText{"#fff4c8", Mark::kChecks, "#d8a331"}.fill();
}

// Both the order and the number of colours decide which one a key gets, since answerSetColours
// takes the hash modulo the size.
const std::vector<std::string_view>& answerPalette() {
  static const std::vector<std::string_view> palette = {
      "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
      "#e377c2", "#bcbd22", "#17becf", "#ffbb78", "#98df8a", "#c5b0d5",
  };
  return palette;
}

std::string answerSetKey(std::vector<std::string> answers) {
  std::sort(answers.begin(), answers.end());
  std::string key;
  for (const std::string& answer : answers) {
    if (!key.empty()) key += ' ';
    key += answer;
  }
  return key;
}

// Returns one colour per key, in the order of keys. Adding or removing a key can still shift the
// colour of another that competes for the same slot.
std::vector<std::string> answerSetColours(const std::vector<std::string>& keys) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Slots are handed out in byte order of the keys, so the caller's order, which follows subnet
  // counts, has no influence on who wins a contested slot.
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });

  const auto& palette = answerPalette();
  std::vector<bool> slotTaken(palette.size(), false);
  size_t slotsLeft = palette.size();
  std::set<std::string> given;
  std::vector<std::string> colours(keys.size());
  for (size_t index : order) {
    const uint64_t hash = fnv1a(keys[index]);
    if (slotsLeft > 0) {
      // Probes onward from the hashed slot and wraps round: with 12 colours, a taken slot 11 leads
      // to slot 0. The loop ends because slotsLeft says one is free.
      size_t slot = hash % palette.size();
      while (slotTaken[slot]) slot = (slot + 1) % palette.size();
      slotTaken[slot] = true;
      --slotsLeft;
      colours[index] = std::string(palette[slot]);
      given.insert(colours[index]);
      continue;
    }
    // Past the palette, colours are computed: lightness is 0.42, 0.54 or 0.66, from the hash's
    // upper half, and hue is a multiple of 0.1 degrees below 360.
    const double lightness = 0.42 + 0.12 * static_cast<double>((hash >> 32) % 3);
    double hue = static_cast<double>(hash % 3600) / 10.0;
    std::string colour = hslColour(hue, 0.6, lightness);
    // Bounded: after 360 turns the colour is taken as it is.
    for (int turn = 0; turn < 360 && given.count(colour) > 0; ++turn) {
      // The hue may grow past 360; hslColour folds it back, so 300 becomes 437.508 and is drawn as
      // 77.508.
      hue += 137.508;
      colour = hslColour(hue, 0.6, lightness);
    }
    given.insert(colour);
    colours[index] = colour;
  }
  return colours;
}

namespace {

// The answer sets of records in order of first appearance, before any fill is given.
struct FoundSets {
  std::vector<LegendEntry> entries;
  std::vector<std::string> keys;      // each entry's answer-set key, or its rcode
  // Parallel to the indexes given to findSets, not to the full list of records.
  std::vector<size_t> entryOfRecord;  // for each record, the index of its entry
};

FoundSets findSets(const std::vector<MapRecord>& records, const std::vector<size_t>& indexes) {
  FoundSets found;
  std::map<std::pair<AnswerKind, std::string>, size_t> indexOf;
  found.entryOfRecord.reserve(indexes.size());
  for (size_t index : indexes) {
    const MapRecord& record = records[index];
    const AnswerKind kind = kindOf(record);
    std::string key = entryKey(record, kind);
    // The kind is part of the map key, so an empty rcode and a missing reply stay apart though
    // both have an empty text. A new group is mapped to the position its entry is about to take.
    auto [it, added] = indexOf.try_emplace({kind, key}, found.entries.size());
    if (added) {
      LegendEntry entry;
      entry.kind = kind;
      if (kind == AnswerKind::kAddresses) {
        entry.answers = record.answers;
        // Records of one group may list their addresses in different orders; sorting makes the
        // entry independent of which came first.
        std::sort(entry.answers.begin(), entry.answers.end());
      }
      if (kind == AnswerKind::kNoAddresses) entry.rcode = *record.rcode;
      found.entries.push_back(std::move(entry));
      found.keys.push_back(std::move(key));
    }
    // Taken after the push_back, which may reallocate entries and would leave an earlier reference
    // dangling.
    LegendEntry& entry = found.entries[it->second];
    ++entry.subnets;
    if (record.inferred) ++entry.inferred;
    found.entryOfRecord.push_back(it->second);
  }
  return found;
}

// Gives each set its fill, in `order` (most subnets first); gives which address sets are
// grouped, past kOwnColourSets, and are left without one.
std::vector<bool> giveFills(FoundSets& found, const std::vector<size_t>& order) {
  const size_t addressSets = static_cast<size_t>(
      std::count_if(found.entries.begin(), found.entries.end(),
                    [](const LegendEntry& e) { return e.kind == AnswerKind::kAddresses; }));
  // One place is given up for the shared entry, so it always stands for at least two sets. Were
  // the limit 5, five sets would all keep their own colour, while six would leave four with one
  // and two grouped.
  const size_t ownSets = addressSets > kOwnColourSets ? kOwnColourSets - 1 : addressSets;
  std::vector<bool> grouped(found.entries.size(), false);
  std::vector<std::string> ownKeys;
  std::vector<size_t> ownEntries;
  std::vector<std::string> rareRcodes;
  for (size_t index : order) {
    LegendEntry& entry = found.entries[index];
    switch (entry.kind) {
      case AnswerKind::kAddresses:
        // True once the own places are used up, so the sets with the fewest subnets are grouped.
        // When all sets fit, the size reaches ownSets only after the last one, and none is.
        grouped[index] = ownEntries.size() == ownSets;
        if (grouped[index]) break;
        ownKeys.push_back(found.keys[index]);
        ownEntries.push_back(index);
        break;
      case AnswerKind::kNoAddresses:
        if (!hasOwnFill(entry.rcode)) rareRcodes.push_back(entry.rcode);
        break;
      case AnswerKind::kNoReply:
        entry.fill.colour = std::string(kNoReplyColour);
        break;
      case AnswerKind::kOtherSets:
        break;
    }
  }
  // Coloured in one call, since keys compete for palette slots and must be seen together.
  const std::vector<std::string> colours = answerSetColours(ownKeys);
  for (size_t i = 0; i < ownEntries.size(); ++i) {
    found.entries[ownEntries[i]].fill.colour = colours[i];
  }
  // The rarer rcodes take the spare fills in byte order, whatever their counts.
  std::sort(rareRcodes.begin(), rareRcodes.end());
  for (LegendEntry& entry : found.entries) {
    if (entry.kind != AnswerKind::kNoAddresses) continue;
    // The position among the sorted rare rcodes is the spare fill's index; for an rcode with its
    // own fill it is ignored.
    const auto at = std::lower_bound(rareRcodes.begin(), rareRcodes.end(), entry.rcode);
    entry.fill = noAddressesFill(entry.rcode, static_cast<size_t>(at - rareRcodes.begin()));
  }
  return grouped;
}

}  // namespace

Legend buildLegend(const std::vector<MapRecord>& records) {
  std::vector<size_t> every(records.size());
  std::iota(every.begin(), every.end(), size_t{0});
  return buildLegend(records, every);
}

Legend buildLegend(const std::vector<MapRecord>& records, const std::vector<size_t>& indexes) {
  FoundSets found = findSets(records, indexes);
  // Most subnets first; stable, so ties keep the order of first appearance.
  std::vector<size_t> order(found.entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return found.entries[x].subnets > found.entries[y].subnets;
  });
  // Must come before the entries are moved into the legend below, as it reads and fills them in
  // place.
  const std::vector<bool> grouped = giveFills(found, order);

  Legend legend;
  // Counts the groups of every kind before merging, so it can exceed the number of legend entries.
  legend.answerSets = found.entries.size();
  LegendEntry others;
  others.kind = AnswerKind::kOtherSets;
  others.sets = 0;
  others.fill = otherSetsFill();
  // Maps an entry's position in found to its position in the legend.
  std::vector<size_t> rank(found.entries.size());
  for (size_t index : order) {
    if (grouped[index]) {
      ++others.sets;
      others.subnets += found.entries[index].subnets;
      others.inferred += found.entries[index].inferred;
      continue;
    }
    rank[index] = legend.entries.size();
    legend.entries.push_back(std::move(found.entries[index]));
  }
  // A second pass, because the shared entry's position is known only once all others are placed:
  // replies without addresses may rank below grouped sets. With order A, B, C, NXDOMAIN and B and
  // C grouped, A gets 0, NXDOMAIN 1, and B and C both 2.
  for (size_t index : order) {
    if (grouped[index]) rank[index] = legend.entries.size();
  }
  if (others.sets > 0) legend.entries.push_back(std::move(others));
  legend.entryOfRecord.reserve(indexes.size());
  for (size_t index : found.entryOfRecord) legend.entryOfRecord.push_back(rank[index]);
  return legend;
}

}  // namespace tamsevo
