// Suprema USB scanners through "UFScanner.dll". The library hands over a complete BMP file and
// cancels a waiting capture itself, so this driver has no lights, pauses or flags of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "biometric/library_call.h"
#include "biometric/service.h"

namespace biometric {

struct SupremaOptions {
  std::string libraryName = "UFScanner.dll";
};

class SupremaService final : public Service {
 public:
  explicit SupremaService(SupremaOptions options = {});

  std::expected<Bytes, Error> GetFingerPrint(std::int64_t& height, std::int64_t& width) override;
  std::string GetName() const override { return "SUPREMA"; }
  Status IsInstalled() override;
  Status SetLed(const LedRequest& request) override;
  Status StartDlls() override;
  Status StopGetFingerPrintImage() override;

 private:
  std::expected<std::uintptr_t, Error> call(const char* name, std::initializer_list<std::uintptr_t> arguments = {});

  // One instance lives for the whole process; a stop on one connection reads what a capture on another
  // wrote, so every value is atomic.
  LibrarySlot library_;
  std::atomic<bool> initialised_{false};
  std::atomic<std::uintptr_t> scannerNumber_{0};
  std::atomic<std::uintptr_t> scannerHandle_{0};
};

}  // namespace biometric
