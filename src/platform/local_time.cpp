#include "platform/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform {

namespace {

std::tm localParts(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace

std::string localTimeRfc3339(std::chrono::system_clock::time_point when) {
  const std::tm local = localParts(when);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(text, n);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long magnitude = std::labs(offset);
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  return out + zone;
}

std::string localTimestamp(std::chrono::system_clock::time_point when) {
  const std::tm local = localParts(when);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace platform
