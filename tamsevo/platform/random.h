// The operating system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "tamsevo/base/result.h"

namespace tamsevo {

// Fills out with random octets; on failure the error is the system's reason alone.
Status fillRandom(std::span<uint8_t> out);

}  // namespace tamsevo
