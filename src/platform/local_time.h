// Local wall-clock time as text, in the two forms the logs use.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// RFC 3339 to the second with the local offset: 2024-03-25T18:56:42-03:00, or ...Z at offset 0.
std::string localTimeRfc3339(std::chrono::system_clock::time_point when);

// "2006/01/02 15:04:05": local date and time to the second, as the plain logs write it.
std::string localTimestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace platform
