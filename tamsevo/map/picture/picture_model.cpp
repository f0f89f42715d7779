#include "tamsevo/map/picture/picture_model.h"

#include <map>
#include <unordered_map>
#include <utility>

#include "tamsevo/map/picture/picture_legend.h"

namespace tamsevo {
namespace {

// The places of names: those given in order (one given twice has two places), then those only
// the records name, in order of first appearance.
class NameOrder {
 public:
  explicit NameOrder(const std::vector<std::string>& given) {
    for (const std::string& name : given) add(name);
  }

  // The places of a name; a name not seen yet takes the next.
  const std::vector<size_t>& placesOf(const std::string& name) {
    auto found = places_.find(name);
    if (found != places_.end()) return found->second;
    add(name);
    return places_[name];
  }

  std::vector<std::string>& names() { return names_; }

 private:
  void add(const std::string& name) {
    places_[name].push_back(names_.size());
    names_.push_back(name);
  }

  std::map<std::string, std::vector<size_t>> places_;
  std::vector<std::string> names_;
};

// Where one resolver's records of one domain go while they are grouped.
struct Filing {
  std::unordered_map<std::string, size_t> cellOfSubnet;  // grid and refined subnets
  std::optional<size_t> lastCell;
};

void tallyClaim(ClaimTally& claims, const MapRecord& record) {
  if (!record.check) return;
  ++claims.checks;
  claims.tested.insert(*record.check);
  if (record.agrees.value_or(true)) return;
  ++claims.disagreeing;
  claims.broken.insert(*record.check);
}

// Records filed by domain and resolver place.
class Grouping {
 public:
  Grouping(const std::vector<std::string>& domains, const std::vector<std::string>& resolvers,
           const std::vector<MapRecord>& records)
      : domainOrder_(domains), resolverOrder_(resolvers) {
    for (const MapRecord& record : records) {
      domainOrder_.placesOf(record.domain);
      resolverOrder_.placesOf(record.resolver);
    }
    picture_.resolvers = std::move(resolverOrder_.names());
    for (std::string& domain : domainOrder_.names()) {
      DomainRecords part;
      part.domain = std::move(domain);
      part.resolvers.resize(picture_.resolvers.size());
      picture_.domains.push_back(std::move(part));
    }
    gridCells_.resize(picture_.domains.size());
    filings_.resize(picture_.domains.size() * picture_.resolvers.size());
  }

  void file(const MapRecord& record, size_t index) {
    const std::pair<size_t, size_t> at = placeOf(record);
    DomainRecords& domain = picture_.domains[at.first];
    ResolverRecords& own = domain.resolvers[at.second];
    Filing& filing = filings_[at.first * picture_.resolvers.size() + at.second];
    picture_.resolverOf.push_back(at.second);
    domain.records.push_back(index);
    tallyClaim(own.claims, record);
    if (!record.parent) {
      auto [it, added] = gridCells_[at.first].try_emplace(record.subnet, domain.subnets.size());
      if (added) domain.subnets.push_back(record.subnet);
      if (own.cells.size() < domain.subnets.size()) own.cells.resize(domain.subnets.size());
      CellRecords& cell = own.cells[it->second];
      // A second record of one grid subnet is drawn over the first, as a finer one would be.
      if (cell.record) {
        cell.refined.push_back(index);
      } else {
        cell.record = index;
      }
      filing.cellOfSubnet[record.subnet] = it->second;
      filing.lastCell = it->second;
      return;
    }
    const auto parent = filing.cellOfSubnet.find(*record.parent);
    const std::optional<size_t> cell = parent != filing.cellOfSubnet.end()
                                           ? std::optional<size_t>(parent->second)
                                           : filing.lastCell;
    // A refined record before any grid record of its resolver has no cell to be drawn in.
    if (!cell) return;
    own.cells[*cell].refined.push_back(index);
    filing.cellOfSubnet.try_emplace(record.subnet, *cell);
  }

  PictureRecords finish() {
    for (DomainRecords& domain : picture_.domains) {
      for (ResolverRecords& resolver : domain.resolvers) {
        resolver.cells.resize(domain.subnets.size());
        for (const CellRecords& cell : resolver.cells) {
          if (cell.record && !cell.refined.empty()) ++domain.refinedCells;
        }
      }
    }
    return std::move(picture_);
  }

 private:
  // The (domain, resolver) place of a record. A grid record takes the first place of its names
  // whose cell of its subnet is still empty, from its names' last place on, so that a domain or
  // resolver given twice has its records in two places; a refined record follows the last grid
  // record of its names.
  std::pair<size_t, size_t> placeOf(const MapRecord& record) {
    const std::vector<size_t>& domains = domainOrder_.placesOf(record.domain);
    const std::vector<size_t>& resolvers = resolverOrder_.placesOf(record.resolver);
    const auto names = std::make_pair(record.domain, record.resolver);
    const auto last = lastPlace_.find(names);
    if (record.parent) {
      return last != lastPlace_.end() ? last->second : std::make_pair(domains[0], resolvers[0]);
    }
    std::pair<size_t, size_t> at =
        last != lastPlace_.end() ? last->second : std::make_pair(domains[0], resolvers[0]);
    bool found = false;
    for (size_t d : domains) {
      if (d < at.first) continue;
      for (size_t r : resolvers) {
        if (found || !isFree(d, r, record.subnet)) continue;
        at = {d, r};
        found = true;
      }
    }
    lastPlace_[names] = at;
    return at;
  }

  bool isFree(size_t domain, size_t resolver, const std::string& subnet) const {
    const auto found = gridCells_[domain].find(subnet);
    if (found == gridCells_[domain].end()) return true;
    const auto& cells = picture_.domains[domain].resolvers[resolver].cells;
    return found->second >= cells.size() || !cells[found->second].record;
  }

  NameOrder domainOrder_;
  NameOrder resolverOrder_;
  PictureRecords picture_;
  std::vector<std::unordered_map<std::string, size_t>> gridCells_;  // per domain place
  std::vector<Filing> filings_;  // per domain place, then resolver place
  std::map<std::pair<std::string, std::string>, std::pair<size_t, size_t>> lastPlace_;
};

}  // namespace

PictureRecords groupRecords(const std::vector<MapRecord>& records,
                            const std::vector<std::string>& domains,
                            const std::vector<std::string>& resolvers) {
  Grouping grouping(domains, resolvers, records);
  for (size_t i = 0; i < records.size(); ++i) grouping.file(records[i], i);
  return grouping.finish();
}

std::optional<std::string> replySetKey(const MapRecord& record) {
  if (!record.rcode) return std::nullopt;
  std::string key = *record.rcode;
  if (record.answers.empty()) return key;
  key += ' ';
  key += answerSetKey(record.answers);
  return key;
}

namespace {

// What an asked record's reply said of the client subnet: how the option came back and, when
// it did, its text with the scope.
std::optional<std::string> echoKey(const MapRecord& record) {
  if (record.inferred || !record.rcode) return std::nullopt;
  std::string key = record.ecs ? ecsText(*record.ecs) : "none";
  key += ' ';
  key += record.echo.value_or("");
  return key;
}

}  // namespace

CellComparison compareCell(const std::vector<MapRecord>& records, const DomainRecords& domain,
                           size_t cell) {
  CellComparison comparison;
  comparison.complete = true;
  std::set<std::string> sets;
  std::set<std::string> echoes;
  bool failed = false;
  for (const ResolverRecords& resolver : domain.resolvers) {
    const std::optional<size_t>& index = resolver.cells[cell].record;
    if (!index) {
      comparison.complete = false;
      continue;
    }
    const MapRecord& record = records[*index];
    const std::optional<std::string> key = replySetKey(record);
    if (!key) {
      failed = true;
      continue;
    }
    sets.insert(*key);
    if (auto echo = echoKey(record)) echoes.insert(std::move(*echo));
  }
  comparison.sets = sets.size();
  comparison.echoesDiffer = echoes.size() > 1;
  comparison.agreement = failed            ? Agreement::kNoReply
                         : sets.size() > 1 ? Agreement::kDiffer
                                           : Agreement::kSame;
  return comparison;
}

std::vector<PairSummary> pairSummaries(const std::vector<MapRecord>& records,
                                       const DomainRecords& domain) {
  std::vector<PairSummary> pairs;
  const size_t count = domain.resolvers.size();
  for (size_t first = 0; first < count; ++first) {
    for (size_t second = first + 1; second < count; ++second) {
      PairSummary pair;
      pair.first = first;
      pair.second = second;
      for (size_t cell = 0; cell < domain.subnets.size(); ++cell) {
        const auto& one = domain.resolvers[first].cells[cell].record;
        const auto& other = domain.resolvers[second].cells[cell].record;
        if (!one || !other) continue;
        const auto oneKey = replySetKey(records[*one]);
        const auto otherKey = replySetKey(records[*other]);
        if (!oneKey || !otherKey) {
          ++pair.withoutReply;
          continue;
        }
        ++pair.compared;
        ++(*oneKey == *otherKey ? pair.agreeing : pair.differing);
      }
      pairs.push_back(pair);
    }
  }
  return pairs;
}

}  // namespace tamsevo
