#include "tamsevo/map/picture/picture_legend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>

namespace tamsevo {
namespace {

uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// "#rrggbb" of a hue in degrees, saturation and lightness in [0, 1].
std::string hslColour(double hue, double saturation, double lightness) {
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
    const int value = std::clamp(static_cast<int>(std::lround((part + m) * 255)), 0, 255);
    text += kHex[value >> 4];
    text += kHex[value & 0xF];
  }
  return text;
}

AnswerKind kindOf(const MapRecord& record) {
  if (!record.answers.empty()) return AnswerKind::kAddresses;
  // A record inferred from a reply carries that reply's rcode; only a record without any reply
  // has none.
  return record.rcode ? AnswerKind::kNoAddresses : AnswerKind::kNoReply;
}

}  // namespace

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

std::vector<std::string> answerSetColours(const std::vector<std::string>& keys) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });

  const auto& palette = answerPalette();
  std::vector<bool> slotTaken(palette.size(), false);
  size_t slotsLeft = palette.size();
  std::set<std::string> given;
  std::vector<std::string> colours(keys.size());
  for (size_t index : order) {
    const uint64_t hash = fnv1a(keys[index]);
    if (slotsLeft > 0) {
      size_t slot = hash % palette.size();
      while (slotTaken[slot]) slot = (slot + 1) % palette.size();
      slotTaken[slot] = true;
      --slotsLeft;
      colours[index] = std::string(palette[slot]);
      given.insert(colours[index]);
      continue;
    }
    const double lightness = 0.42 + 0.12 * static_cast<double>((hash >> 32) % 3);
    double hue = static_cast<double>(hash % 3600) / 10.0;
    std::string colour = hslColour(hue, 0.6, lightness);
    // Bounded: after 360 turns the colour is taken as it is.
    for (int turn = 0; turn < 360 && given.count(colour) > 0; ++turn) {
      hue += 137.508;
      colour = hslColour(hue, 0.6, lightness);
    }
    given.insert(colour);
    colours[index] = colour;
  }
  return colours;
}

Legend buildLegend(const std::vector<MapRecord>& records) {
  // The entries in order of first appearance, found by kind and key.
  std::vector<LegendEntry> found;
  std::vector<std::string> foundKeys;
  std::map<std::pair<AnswerKind, std::string>, size_t> indexOf;
  std::vector<size_t> foundOfRecord;
  foundOfRecord.reserve(records.size());
  for (const MapRecord& record : records) {
    const AnswerKind kind = kindOf(record);
    std::string key = answerSetKey(record.answers);
    auto [it, added] = indexOf.try_emplace({kind, key}, found.size());
    if (added) {
      LegendEntry entry;
      entry.kind = kind;
      entry.answers = record.answers;
      std::sort(entry.answers.begin(), entry.answers.end());
      found.push_back(std::move(entry));
      foundKeys.push_back(std::move(key));
    }
    LegendEntry& entry = found[it->second];
    ++entry.subnets;
    if (record.inferred) ++entry.inferred;
    foundOfRecord.push_back(it->second);
  }

  std::vector<std::string> addressKeys;
  std::vector<size_t> addressEntries;
  for (size_t i = 0; i < found.size(); ++i) {
    switch (found[i].kind) {
      case AnswerKind::kAddresses:
        addressKeys.push_back(foundKeys[i]);
        addressEntries.push_back(i);
        break;
      case AnswerKind::kNoAddresses:
        found[i].colour = std::string(kNoAddressesColour);
        break;
      case AnswerKind::kNoReply:
        found[i].colour = std::string(kNoReplyColour);
        break;
    }
  }
  const std::vector<std::string> colours = answerSetColours(addressKeys);
  for (size_t i = 0; i < addressEntries.size(); ++i) found[addressEntries[i]].colour = colours[i];

  std::vector<size_t> order(found.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return found[x].subnets > found[y].subnets; });
  std::vector<size_t> rank(found.size());
  Legend legend;
  legend.entries.reserve(found.size());
  for (size_t position = 0; position < order.size(); ++position) {
    rank[order[position]] = position;
    legend.entries.push_back(std::move(found[order[position]]));
  }
  legend.entryOfRecord.reserve(records.size());
  for (size_t index : foundOfRecord) legend.entryOfRecord.push_back(rank[index]);
  return legend;
}

}  // namespace tamsevo
