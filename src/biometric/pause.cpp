#include "biometric/pause.h"

#include <thread>

namespace biometric {

void RealPauser::pause(std::chrono::milliseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::shared_ptr<Pauser> realPauser() {
  static const auto pauser = std::make_shared<RealPauser>();
  return pauser;
}

}  // namespace biometric
