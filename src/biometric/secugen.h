// SecuGen USB scanners through "sgfplib.dll". The only driver that refuses a second capture or light
// request while one runs; a capture waits for a finger in slices and looks at the stop flag between
// them. Every library call is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "biometric/library_call.h"
#include "biometric/pause.h"
#include "biometric/service.h"
#include "utils/logger.h"

namespace biometric {

struct SecugenOptions {
  std::string libraryName = "sgfplib.dll";
  std::shared_ptr<Pauser> pauser = realPauser();
};

// "SGFPM_GetImageEx" result when no finger came within the slice.
inline constexpr std::uintptr_t kSecugenNoFinger = 54;

// The refusal of a capture while another request's capture or light change runs.
inline constexpr std::string_view kSecugenBusy = "get finger was initialized by other request, await to finish";

class SecugenService final : public Service {
 public:
  explicit SecugenService(utils::Logger log, SecugenOptions options = {});

  std::expected<Bytes, Error> GetFingerPrint(std::int64_t& height, std::int64_t& width) override;
  std::string GetName() const override { return "SECUGEN"; }
  Status IsInstalled() override;
  Status SetLed(const LedRequest& request) override;
  Status StartDlls() override;
  Status StopGetFingerPrintImage() override;

 private:
  struct Call {
    std::uintptr_t r = 0;
    bool callError = false;
  };
  std::string handleText() const;
  // Looks the function up and calls it, logging the outcome as every SecuGen call is logged.
  std::expected<Call, Error> callLogged(const char* name, std::span<const std::uintptr_t> arguments,
                                        bool examineResult = true, bool writeCallingLine = true);
  void logResult(const char* name, const Call& call);
  Status initialize();
  Status openDevice();
  Status getDeviceInfo(std::span<std::uint8_t> info);
  Status enumerateDevice();
  void setLed(bool on);
  Status terminate();
  std::expected<void, Error> captureImageScanner(std::span<std::uint8_t> frame);

  utils::Logger Log;
  std::shared_ptr<Pauser> pauser_;
  // One instance lives for the whole process; requests of different connections share these.
  LibrarySlot library_;
  std::atomic<bool> isInitialized{false};
  std::atomic<std::uintptr_t> sghScanner{0};
  std::atomic<std::uint32_t> deviceCount_{0};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> settingLed_{false};
};

}  // namespace biometric
