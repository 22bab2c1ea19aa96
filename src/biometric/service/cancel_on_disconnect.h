// A capture waits for a finger for as long as it takes; when the page that asked for it goes away,
// nobody would ever stop it. While this guard lives, a stop requested on the request's context
// (its connection closed) runs the driver's stop on a thread of its own, so the thread that
// requests the stop is not held up by the driver's pause. The guard's end waits for that stop,
// so the driver is usable again and no thread outlives the request.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "biometric/service.h"
#include "utils/logger.h"

namespace biometric {

class CancelOnDisconnect {
 public:
  CancelOnDisconnect(const std::stop_token& stop, Service& driver, utils::Logger log);
  ~CancelOnDisconnect();
  CancelOnDisconnect(const CancelOnDisconnect&) = delete;
  CancelOnDisconnect& operator=(const CancelOnDisconnect&) = delete;

  // The connection went away and the driver's stop was started.
  bool fired() const { return fired_.load(); }

 private:
  struct Fire {
    CancelOnDisconnect* guard;
    void operator()() const noexcept { guard->fire(); }
  };
  void fire() noexcept;

  Service& driver_;
  utils::Logger log_;
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::thread stopper_;  // under mutex_
  std::optional<std::stop_callback<Fire>> callback_;
};

}  // namespace biometric
