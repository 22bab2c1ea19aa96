#include "biometric/service/cancel_on_disconnect.h"

namespace biometric {

CancelOnDisconnect::CancelOnDisconnect(const std::stop_token& stop, Service& driver, utils::Logger log)
    : driver_(driver), log_(std::move(log)) {
  // Last, so that a stop already requested finds every member ready.
  callback_.emplace(stop, Fire{this});
}

CancelOnDisconnect::~CancelOnDisconnect() {
  callback_.reset();  // waits for a callback running on another thread
  std::lock_guard lock(mutex_);
  if (stopper_.joinable()) stopper_.join();
}

void CancelOnDisconnect::fire() noexcept {
  std::lock_guard lock(mutex_);
  if (fired_.exchange(true)) return;
  try {
    stopper_ = std::thread([this] {
      log_.info("connection closed during the capture, stopping it");
      if (auto stopped = driver_.StopGetFingerPrintImage(); !stopped)
        log_.error("function StopGetFingerPrintImage with error, message: " + stopped.error());
    });
  } catch (const std::system_error&) {
    // No thread to spare: stop here, on the thread that saw the connection go.
    (void)driver_.StopGetFingerPrintImage();
  }
}

}  // namespace biometric
