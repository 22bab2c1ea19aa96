#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

int lastError() { return errno; }
void clearLastError() { errno = 0; }
void setLastError(int code) { errno = code; }

std::string systemMessage(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text != nullptr ? text : "";
}

}  // namespace platform
