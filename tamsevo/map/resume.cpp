/*
 * Works out how much of an earlier records file a run can keep. resumePoint reads the file record
 * by record and gathers each place, its own record plus those of its refined cells, in a group.
 * samePlace checks the place's own record against what this run asks there. The group is kept once
 * the next place begins, or at the end of the text if wholePlace finds it complete. A mismatch or
 * an unreadable record gives an error instead of a resume point.
 */
#include "tamsevo/map/resume.h"

#include "tamsevo/log/quote.h"
#include "tamsevo/map/engine/subnet_lookup.h"
#include "tamsevo/map/record_reader.h"
#include "tamsevo/platform/files.h"
#include "tamsevo/query/message/dns_message.h"

namespace tamsevo {
namespace {

const char* formatName(RecordFormat format) {
  switch (format) {
    case RecordFormat::JsonLines:
      return "JSON lines";
    case RecordFormat::Csv:
      return "CSV";
  }
  return "";
}

// What the run has at place k, against the record the file has there.
Status samePlace(const MapRecord& record, size_t k, const Grid& grid, const MapSettings& settings) {
  const size_t resolvers = settings.resolvers.size();
  // The resolver changes fastest, then the subnet, then the domain. With 3 subnets and 2 resolvers
  // a domain has 6 places, and k = 9 is domain 1 (9 / 6), resolver 1 (9 % 2) and subnet 1 (9 % 6 /
  // 2), all counted from 0.
  const size_t perDomain = grid.size() * resolvers;
  const std::string where = "its record of place " + std::to_string(k + 1) + " is ";
  // Has to come before the lookup below, which would otherwise run past the domains.
  if (k / perDomain >= settings.domains.size()) return Error("it holds more places than this run");
  const std::string& domain = settings.domains[k / perDomain];
  const std::string& resolver = settings.resolvers[k % resolvers].shown;
  const std::string subnet = grid.at(k % perDomain / resolvers).text();
  const std::string type = dns::typeText(settings.question.type);
  auto differs = [&](const char* what, const std::string& has, const std::string& wants) {
    return Error(where + "for " + what + " " + quote(has) + ", this run asks " + quote(wants) +
                 " there");
  };
  if (record.domain != domain) return differs("the domain", record.domain, domain);
  if (record.resolver != resolver) return differs("the resolver", record.resolver, resolver);
  if (record.type != type) return differs("the type", record.type, type);
  if (record.subnet != subnet) return differs("the subnet (another grid)", record.subnet, subnet);
  return {};
}

}  // namespace

bool wholePlace(const std::vector<MapRecord>& group, const Subnet& cell, int refineTo) {
  // The group's first record is the cell's own, so the group must not be empty and the finer
  // records start at 1.
  size_t next = 1;
  // Bounded by the group: each call takes at least one record, or ends.
  std::function<bool(const Subnet&, const MapRecord&)> whole = [&](const Subnet& at,
                                                                   const MapRecord& record) {
    const std::optional<int> finer = refinedLength(record, at, refineTo);
    if (!finer) return true;
    // A /16 split into /18 has 1 << 2 = 4 children.
    const uint64_t count = uint64_t{1} << (*finer - at.length);
    for (uint64_t i = 0; i < count; ++i) {
      const Subnet child = networkInside(at, *finer, i);
      if (next == group.size() || group[next].subnet != child.text()) return false;
      if (!whole(child, group[next++])) return false;
    }
    return true;
  };
  // Records left over after the walk mean that the group does not fit the cell.
  return whole(cell, group.front()) && next == group.size();
}

Result<ResumePoint> resumePoint(const std::string& path, RecordFormat format, const Grid& grid,
                                const MapSettings& settings, bool keepAll,
                                const std::function<void(const MapRecord&)>& earlier) {
  auto bad = [&](const std::string& why) { return Error("--resume: " + path + ": " + why); };
  auto content = readFileIfPresent(path);
  if (!content.ok()) return wrap("--resume", content.error());
  if (!*content) return bad("no such file");
  const std::string& text = **content;
  RecordReader reader(text);
  if (!text.empty() && reader.format() != format) {
    return bad(std::string("it holds ") + formatName(reader.format()) + ", this run writes " +
               formatName(format));
  }
  const size_t perDomain = grid.size() * settings.resolvers.size();
  ResumePoint point;
  point.keepOctets = reader.consumed();
  size_t keptPlaces = 0;
  size_t readPlaces = 0;
  // The place read last: whole only once the next place begins.
  std::vector<MapRecord> group;
  // earlier and kept need the records before they are moved into partialDomain. The clear comes at
  // the first place of each domain, so partialDomain holds the records of one domain at most.
  auto keep = [&] {
    earlier(group.front());
    if (keptPlaces % perDomain == 0) point.partialDomain.clear();
    for (MapRecord& record : group) {
      if (keepAll) point.kept.push_back(record);
      point.partialDomain.push_back(std::move(record));
    }
    ++keptPlaces;
    group.clear();
  };
  // Bounded by the file: each round reads one record.
  for (;;) {
    // Where this record begins is where the group before it ended, so this is the octet count to
    // keep once that group is kept.
    const size_t start = reader.consumed();
    auto next = reader.next();
    if (!next) {
      // The last place is kept when all its records are there.
      if (!group.empty() &&
          wholePlace(group, grid.at((readPlaces - 1) % perDomain / settings.resolvers.size()),
                     settings.refineTo)) {
        keep();
        point.keepOctets = start;
      }
      break;
    }
    if (!next->ok()) return bad(next->error().message());
    MapRecord& record = next->value();
    if (record.parent) {
      if (group.empty()) return bad("a refined cell's record comes before any place's");
      group.push_back(std::move(record));
      continue;
    }
    if (!group.empty()) {
      keep();
      point.keepOctets = start;
    }
    // samePlace gets the count from before this place, so places are numbered from 0.
    if (Status same = samePlace(record, readPlaces++, grid, settings); !same.ok()) {
      return bad(same.error().message());
    }
    group.push_back(std::move(record));
  }
  // A file that ends with a domain's last place was not cut inside a domain, so nothing partial is
  // left.
  if (keptPlaces % perDomain == 0) point.partialDomain.clear();
  return point;
}

}  // namespace tamsevo
