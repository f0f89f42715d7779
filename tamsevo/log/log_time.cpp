#include "tamsevo/log/log_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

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

std::tm localTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace

std::string defaultLogHeader() {
  std::tm local = localTime(std::time(nullptr));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

std::string defaultTimeText() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long sinceStart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - kProgramStart)
                                   .count();
  std::tm local = localTime(now.tv_sec);

  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string text = buffer;
  if (now.tv_nsec != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09ld", now.tv_nsec);
    std::string fraction = buffer;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += fraction;
  }
  text += ' ';
  appendOffset(text, local.tm_gmtoff);
  text += ' ';
  if (local.tm_zone != nullptr && local.tm_zone[0] != '\0') {
    text += local.tm_zone;
  } else {
    appendOffset(text, local.tm_gmtoff);
  }
  const unsigned long long magnitude =
      sinceStart < 0 ? 0ULL - static_cast<unsigned long long>(sinceStart) : sinceStart;
  std::snprintf(buffer, sizeof buffer, " m=%c%llu.%09llu", sinceStart < 0 ? '-' : '+',
                magnitude / 1000000000ULL, magnitude % 1000000000ULL);
  text += buffer;
  return text;
}

}  // namespace tamsevo
