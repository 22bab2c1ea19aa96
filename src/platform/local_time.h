// Local wall-clock time as text.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// RFC 3339 to the second with the local offset: 2024-03-25T18:56:42-03:00, or ...Z at offset 0.
std::string localTimeRfc3339(std::chrono::system_clock::time_point when);

}  // namespace platform
