// The inputs of a map run checked before a single query: the domain and the output paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsevo/base/result.h"

namespace tamsevo {

// Whether the domain can be asked for: a name of labels of 1 to 63 octets ("\DDD" and "\X"
// escapes read as one octet), at most 255 octets in DNS form, no blank or control character,
// and neither a URL nor an address (as when the resolver was given first). The error says why,
// naming the domain.
Status checkDomain(std::string_view domain);

// One output path given for two outputs (say -o and --svg) is refused: the error names both.
// `outputs` pairs an option's name with its path; empty paths are outputs not asked for.
Status checkDistinctOutputs(const std::vector<std::pair<std::string, std::string>>& outputs);

}  // namespace tamsevo
