// Pauses of the drivers (light patterns, the grace period of a stop). Real in the product; tests
// hand the drivers a pauser that shortens or records them.
#pragma once

#include <chrono>
#include <memory>

namespace biometric {

class Pauser {
 public:
  virtual ~Pauser() = default;
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// Sleeps the calling thread for the whole duration.
class RealPauser final : public Pauser {
 public:
  void pause(std::chrono::milliseconds duration) override;
};

std::shared_ptr<Pauser> realPauser();

}  // namespace biometric
