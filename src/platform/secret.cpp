#include "platform/secret.h"

#include <string.h>

namespace platform {

void wipeBytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace platform
