// Futronic USB scanners through two libraries of the maker: "FTRAPI.dll" (capture, with a control
// callback through which a stop cancels a waiting capture) and "ftrScanAPI.dll" (device and diodes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "biometric/library_call.h"
#include "biometric/pause.h"
#include "biometric/service.h"
#include "utils/logger.h"

namespace biometric {

// Set by a stop request, consumed by the next control callback of a running capture.
extern std::atomic<bool> futronicCancelRequested;

// The capture library's control callback, called while "FTRCaptureFrame" waits. A pending cancel is
// consumed and answers cancel (1); otherwise, for state mask 2, the signal decides: 0 and 3 cancel,
// 1 and 2 continue (2). `context` and `bitmap` are not used.
extern "C" void cbControl(void* context, std::int32_t stateMask, std::int32_t* response, std::int32_t signal,
                          void* bitmap);

struct FutronicOptions {
  std::string captureLibrary = "FTRAPI.dll";
  std::string deviceLibrary = "ftrScanAPI.dll";
  std::shared_ptr<Pauser> pauser = realPauser();
};

// Frames are 320 x 480 grey bytes, first byte top-left.
inline constexpr std::int64_t kFutronicWidth = 320;
inline constexpr std::int64_t kFutronicHeight = 480;

class FutronicService final : public Service {
 public:
  explicit FutronicService(utils::Logger log, FutronicOptions options = {});

  std::expected<Bytes, Error> GetFingerPrint(std::int64_t& height, std::int64_t& width) override;
  std::string GetName() const override { return "FUTRONIC"; }
  Status IsInstalled() override;
  Status SetLed(const LedRequest& request) override;
  Status StartDlls() override;
  Status StopGetFingerPrintImage() override;

  // Light patterns still playing in the background (they end once the device refuses a diode call).
  int backgroundLightTasks() const;

  // What shared with the background light task, which may outlive a call (and, in tests, the driver).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace biometric
