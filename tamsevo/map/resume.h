// Where a run that resumes a records file goes on: the whole places the file holds, checked
// against the run's own domains, resolvers, grid, type and format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tamsevo/base/result.h"
#include "tamsevo/map/engine/map_settings.h"
#include "tamsevo/map/grid/grid.h"
#include "tamsevo/map/grid/map_record.h"
#include "tamsevo/map/record_format.h"

namespace tamsevo {

struct ResumePoint {
  uint64_t keepOctets = 0;               // the file's octets kept: its header and whole places
  std::vector<MapRecord> partialDomain;  // the records of the domain it was cut in
  std::vector<MapRecord> kept;           // every record kept, when asked for
};

// Whether a place's records are all there: its own record (the first, of `cell`), and after
// every cell whose reply splits it, its finer cells, each in address order, depth first, as
// the run writes them.
bool wholePlace(const std::vector<MapRecord>& group, const Subnet& cell, int refineTo);

// Reads the records file a run of these settings wrote: its whole records are kept, a record cut
// short at its end is not, nor is a last place whose refined cells are not all there; each kept
// place's own record goes to `earlier`, in order. A file of another run (another format, domain,
// resolver, type or grid) is a usage error that says what differs.
Result<ResumePoint> resumePoint(const std::string& path, RecordFormat format, const Grid& grid,
                                const MapSettings& settings, bool keepAll,
                                const std::function<void(const MapRecord&)>& earlier);

}  // namespace tamsevo
