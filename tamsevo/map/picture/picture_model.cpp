#include "tamsevo/map/picture/picture_model.h"

#include <map>
#include <unordered_map>
#include <utility>

#include "tamsevo/map/picture/picture_legend.h"

namespace tamsevo {
namespace {

// Indexes of names in the order given, then in order of first appearance.
class NameOrder {
 public:
  explicit NameOrder(const std::vector<std::string>& given) {
    for (const std::string& name : given) indexOf(name);
  }

  size_t indexOf(const std::string& name) {
    auto [it, added] = indexes_.try_emplace(name, names_.size());
    if (added) names_.push_back(name);
    return it->second;
  }

  std::vector<std::string>& names() { return names_; }

 private:
  std::map<std::string, size_t> indexes_;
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
  if (record.agrees.value_or(true)) return;
  ++claims.disagreeing;
  claims.broken.insert(*record.check);
}

}  // namespace

PictureRecords groupRecords(const std::vector<MapRecord>& records,
                            const std::vector<std::string>& domains,
                            const std::vector<std::string>& resolvers) {
  NameOrder domainOrder(domains);
  NameOrder resolverOrder(resolvers);
  std::vector<size_t> domainOf;
  PictureRecords picture;
  domainOf.reserve(records.size());
  picture.resolverOf.reserve(records.size());
  for (const MapRecord& record : records) {
    domainOf.push_back(domainOrder.indexOf(record.domain));
    picture.resolverOf.push_back(resolverOrder.indexOf(record.resolver));
  }
  picture.resolvers = std::move(resolverOrder.names());
  const size_t resolverCount = picture.resolvers.size();
  for (std::string& domain : domainOrder.names()) {
    DomainRecords part;
    part.domain = std::move(domain);
    part.resolvers.resize(resolverCount);
    picture.domains.push_back(std::move(part));
  }

  std::vector<std::unordered_map<std::string, size_t>> cellOfGridSubnet(picture.domains.size());
  std::vector<Filing> filings(picture.domains.size() * resolverCount);
  for (size_t i = 0; i < records.size(); ++i) {
    const MapRecord& record = records[i];
    DomainRecords& domain = picture.domains[domainOf[i]];
    const size_t resolver = picture.resolverOf[i];
    ResolverRecords& own = domain.resolvers[resolver];
    Filing& filing = filings[domainOf[i] * resolverCount + resolver];
    domain.records.push_back(i);
    tallyClaim(own.claims, record);

    if (!record.parent) {
      auto [it, added] =
          cellOfGridSubnet[domainOf[i]].try_emplace(record.subnet, domain.subnets.size());
      if (added) domain.subnets.push_back(record.subnet);
      if (own.cells.size() < domain.subnets.size()) own.cells.resize(domain.subnets.size());
      CellRecords& cell = own.cells[it->second];
      // A second record of one grid subnet is drawn over the first, as a finer one would be.
      if (cell.record) {
        cell.refined.push_back(i);
      } else {
        cell.record = i;
      }
      filing.cellOfSubnet[record.subnet] = it->second;
      filing.lastCell = it->second;
      continue;
    }
    const auto parent = filing.cellOfSubnet.find(*record.parent);
    const std::optional<size_t> cell = parent != filing.cellOfSubnet.end()
                                           ? std::optional<size_t>(parent->second)
                                           : filing.lastCell;
    // A refined record before any grid record of its resolver has no cell to be drawn in.
    if (!cell) continue;
    own.cells[*cell].refined.push_back(i);
    filing.cellOfSubnet.try_emplace(record.subnet, *cell);
  }
  for (DomainRecords& domain : picture.domains) {
    for (ResolverRecords& resolver : domain.resolvers) {
      resolver.cells.resize(domain.subnets.size());
      for (const CellRecords& cell : resolver.cells) {
        if (cell.record && !cell.refined.empty()) ++domain.refinedCells;
      }
    }
  }
  return picture;
}

std::optional<std::string> replySetKey(const MapRecord& record) {
  if (!record.answers.empty()) return answerSetKey(record.answers);
  if (!record.rcode) return std::nullopt;
  // No address text begins with a blank, so no address set has this key.
  return " " + *record.rcode;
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
