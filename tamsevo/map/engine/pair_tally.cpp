/*
 * Turns records into comparable reply keys and scores each pair of resolvers on a subnet by
 * whether their keys match.
 */
#include "tamsevo/map/engine/pair_tally.h"

namespace tamsevo {

std::optional<std::string> answerKey(const MapRecord& record) {
  if (!record.rcode) return std::nullopt;
  std::string key = *record.rcode;
  for (const std::string& answer : record.answers) key += " " + answer;
  return key;
}

PairCounter::PairCounter(size_t resolvers) : seen_(resolvers) {
  for (size_t a = 0; a < resolvers; ++a) {
    for (size_t b = a + 1; b < resolvers; ++b) pairs_.push_back({a, b});
  }
}

void PairCounter::add(const MapRecord& record, size_t resolver) {
  if (pairs_.empty()) return;
  Seen& seen = seen_[resolver];
  seen.in = true;
  seen.subnet = record.subnet;
  seen.reply = answerKey(record);
  // Scoring waits for the last resolver's record, so a subnet's records must come in resolver
  // order.
  if (resolver + 1 < seen_.size()) return;
  for (PairTally& pair : pairs_) {
    const Seen& a = seen_[pair.first];
    const Seen& b = seen_[pair.second];
    // A side without a reply, or left on another subnet, counts as neither agreement nor
    // difference.
    if (!a.in || !b.in || a.subnet != b.subnet || !a.reply || !b.reply) continue;
    ++pair.compared;
    ++(a.reply == b.reply ? pair.agree : pair.differ);
  }
  for (Seen& slot : seen_) slot.in = false;
}

}  // namespace tamsevo
