// The records of a run grouped as the picture draws them: by domain, then by resolver, then by
// grid cell, each grid subnet's record with the records refined inside it; and what the picture
// tells of them besides their answers: how the resolvers compare and which scope claims broke.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

// One grid cell's records from one resolver.
struct CellRecords {
  std::optional<size_t> record;  // the grid subnet's record; none when it was not gathered
  std::vector<size_t> refined;   // the records refined inside the cell, in the records' order
};

// The tests of scope claims among one resolver's records of a domain.
struct ClaimTally {
  size_t checks = 0;             // lookups that tested a claim
  std::set<std::string> tested;  // the subnets whose claim they tested
  size_t disagreeing = 0;        // of those, the ones that got another answer set
  // The subnets whose claim a disagreeing check broke; each is crossed on the board.
  std::set<std::string> broken;
};

struct ResolverRecords {
  std::vector<CellRecords> cells;  // one per subnet of the domain's board, in its order
  ClaimTally claims;
};

struct DomainRecords {
  std::string domain;
  // The grid subnets gathered for the domain from any resolver, in the records' order (which is
  // the grid's): the cells of each of its boards.
  std::vector<std::string> subnets;
  std::vector<ResolverRecords> resolvers;  // one per resolver of the picture, in its order
  std::vector<size_t> records;             // every record of the domain, in the records' order
  size_t refinedCells = 0;                 // grid records with refined records inside them
};

struct PictureRecords {
  std::vector<std::string> resolvers;
  std::vector<DomainRecords> domains;
  std::vector<size_t> resolverOf;  // for each record, the index of its resolver
};

// Groups the records. Domains and resolvers come in the orders given (either may be empty; one
// given twice comes twice, its records in turn), then those only the records name, in order of
// first appearance; a record without a parent is its grid subnet's, one with a parent lies in the
// cell of that parent (a grid subnet or a record refined before it), else in the cell of the
// resolver's last grid record.
PictureRecords groupRecords(const std::vector<MapRecord>& records,
                            const std::vector<std::string>& domains,
                            const std::vector<std::string>& resolvers);

// How the resolvers' replies for one grid cell compare.
enum class Agreement {
  kSame,     // every resolver got the same answer set
  kDiffer,   // the resolvers got `sets` different answer sets
  kNoReply,  // at least one resolver got no reply
};

struct CellComparison {
  bool complete = false;  // every resolver's record of the cell was gathered
  Agreement agreement = Agreement::kSame;
  size_t sets = 0;  // distinct answer sets among the replies (each rcode without addresses one)
  // The client-subnet echoes (how the option came back, and its scope) of the resolvers that
  // were asked and replied differ.
  bool echoesDiffer = false;
};

CellComparison compareCell(const std::vector<MapRecord>& records, const DomainRecords& domain,
                           size_t cell);

// Two resolvers' grid records of a domain side by side.
struct PairSummary {
  size_t first = 0;  // the resolvers' indexes, first < second
  size_t second = 0;
  size_t compared = 0;      // cells both resolvers got a reply for
  size_t agreeing = 0;      // of those, cells with the same answer set
  size_t differing = 0;     // and cells with different ones
  size_t withoutReply = 0;  // cells both have a record of, at least one without a reply
};

// One summary per pair of resolvers, in the resolvers' order.
std::vector<PairSummary> pairSummaries(const std::vector<MapRecord>& records,
                                       const DomainRecords& domain);

// What a reply is compared by, as the run's own pair summaries compare replies: its rcode and its
// sorted addresses; nothing without a reply.
std::optional<std::string> replySetKey(const MapRecord& record);

}  // namespace tamsevo
