// The local date and time as the plain logs write it.
#pragma once

#include <string>

namespace platform {

// "2006/01/02 15:04:05": local date and time, to the second.
std::string localTimestamp();

}  // namespace platform
