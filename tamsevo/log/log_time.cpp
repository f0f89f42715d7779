#include "tamsevo/log/log_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "tamsevo/platform/files.h"

namespace tamsevo {
namespace {

// The program's start on the monotonic clock, taken while static objects are initialised.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();

void appendDigits(std::string& out, long value, int width) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
  out += buffer;
}

// "+hhmm" or "-hhmm" of an offset from UTC in seconds.
void appendOffset(std::string& out, long offsetSeconds) {
  long minutes = offsetSeconds / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendDigits(out, minutes / 60, 2);
  appendDigits(out, minutes % 60, 2);
}

}  // namespace

std::string defaultLogHeader() {
  const LocalTime local = localTimeNow();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", local.year, local.month,
                local.day, local.hour, local.minute, local.second);
  return buffer;
}

std::string defaultTimeText() {
  const LocalTime local = localTimeNow();
  const long long sinceStart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - kProgramStart)
                                   .count();

  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month,
                local.day, local.hour, local.minute, local.second);
  std::string text = buffer;
  if (local.nanoseconds != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09ld", local.nanoseconds);
    std::string fraction = buffer;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += fraction;
  }
  text += ' ';
  appendOffset(text, local.offsetSeconds);
  text += ' ';
  if (!local.zone.empty()) {
    text += local.zone;
  } else {
    appendOffset(text, local.offsetSeconds);
  }
  const unsigned long long magnitude =
      sinceStart < 0 ? 0ULL - static_cast<unsigned long long>(sinceStart) : sinceStart;
  std::snprintf(buffer, sizeof buffer, " m=%c%llu.%09llu", sinceStart < 0 ? '-' : '+',
                magnitude / 1000000000ULL, magnitude % 1000000000ULL);
  text += buffer;
  return text;
}

}  // namespace tamsevo
