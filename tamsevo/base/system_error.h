// The text of an operating-system error number.
#pragma once

#include <string>

namespace tamsevo {

// The system's description of errno value `code`, in lower case as network errors read.
std::string systemErrorText(int code);

}  // namespace tamsevo
