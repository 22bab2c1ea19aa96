// The user the process runs as.
#pragma once

#include <string>

namespace platform {

// The login name from the user database, else $USER, else the numeric user id.
std::string userName();

}  // namespace platform
