/*
 * Maps each client-subnet outcome to its fixed text; a value outside the enumerators gives an
 * empty one.
 */
#include "tamsevo/map/grid/map_record.h"

namespace tamsevo {

const char* ecsText(EcsEcho ecs) {
  switch (ecs) {
    case EcsEcho::kEchoed:
      return "echoed";
    case EcsEcho::kAbsent:
      return "absent";
    case EcsEcho::kMismatch:
      return "mismatch";
    case EcsEcho::kScopeOutOfRange:
      return "scope-out-of-range";
  }
  return "";
}

}  // namespace tamsevo
