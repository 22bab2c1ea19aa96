// The calling thread's last-error code and the system's message for a code.
#pragma once

#include <string>

namespace platform {

// The thread's last-error code (errno here). Cleared right before a foreign call, read right after.
int lastError();
void clearLastError();
void setLastError(int code);

// The system's message for a code, as strerror gives it.
std::string systemMessage(int code);

}  // namespace platform
