/*
 * Fills the caller's buffer from the operating system's random generator, with one BCryptGenRandom
 * call on Windows and a loop around getrandom elsewhere. An empty span succeeds in both.
 */
#include "tamsevo/platform/random.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

namespace tamsevo {

#ifdef _WIN32

Status fillRandom(std::span<uint8_t> out) {
  const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return Error("BCryptGenRandom: status " + std::to_string(status));
  return {};
}

#else

Status fillRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may give fewer octets than asked: with 300 wanted and 256 given, the next round
    // asks for 44 at offset 256.
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    if (n == 0) return Error("no octets read");
    filled += static_cast<size_t>(n);
  }
  return {};
}

#endif

}  // namespace tamsevo
