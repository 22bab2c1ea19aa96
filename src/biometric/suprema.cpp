#include "biometric/suprema.h"

#include <array>
#include <limits>

namespace biometric {

namespace {

constexpr std::size_t kBmpHeaderSize = 1078;

struct Parameter {
  std::uintptr_t number;
  std::uintptr_t value;
};
constexpr std::array kCaptureParameters{Parameter{201, 0}, Parameter{302, 1024}, Parameter{301, 0}};

}  // namespace

SupremaService::SupremaService(SupremaOptions options) : library_(std::move(options.libraryName)) {}

std::expected<std::uintptr_t, Error> SupremaService::call(const char* name,
                                                          std::initializer_list<std::uintptr_t> arguments) {
  return library_.call(name, arguments);
}

Status SupremaService::IsInstalled() { return library_.load(); }

Status SupremaService::StartDlls() {
  if (!initialised_.load()) {
    if (auto r = call("UFS_Init"); !r) return std::unexpected(r.error());
    initialised_.store(true);
  }
  if (scannerNumber_.load() == 0) {
    std::uintptr_t number = 0;
    if (auto r = call("UFS_GetScannerNumber", {addressOf(&number)}); !r) return std::unexpected(r.error());
    scannerNumber_.store(number);
  }
  if (scannerNumber_.load() == 0) return std::unexpected(Error("number of the scanner is empty"));
  return {};
}

std::expected<Bytes, Error> SupremaService::GetFingerPrint(std::int64_t& height, std::int64_t& width) {
  std::uintptr_t handle = 0;
  if (auto r = call("UFS_GetScannerHandle", {0, addressOf(&handle)}); !r) return std::unexpected(r.error());
  scannerHandle_.store(handle);

  for (const auto& parameter : kCaptureParameters) {
    std::uintptr_t value = parameter.value;
    if (auto r = call("UFS_SetParameter", {handle, parameter.number, addressOf(&value)}); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = call("UFS_ClearCaptureImageBuffer", {handle}); !r) return std::unexpected(r.error());
  // Returns once the library has an image, failed, or a stop aborted it.
  if (auto r = call("UFS_CaptureSingleImage", {handle}); !r) return std::unexpected(r.error());

  std::intptr_t imageWidth = 0;
  std::intptr_t imageHeight = 0;
  std::intptr_t resolution = 0;
  if (auto r = call("UFS_GetCaptureImageBufferInfo",
                    {handle, addressOf(&imageWidth), addressOf(&imageHeight), addressOf(&resolution)});
      !r) {
    return std::unexpected(r.error());
  }
  height = imageHeight;
  width = imageWidth;
  // The buffer size comes from the library: refuse sizes that cannot be a picture rather than
  // allocate a wrapped-around amount.
  constexpr std::intptr_t kMaxSide = std::intptr_t{1} << 20;
  if (imageWidth < 0 || imageHeight < 0 || imageWidth > kMaxSide || imageHeight > kMaxSide) {
    return std::unexpected("invalid image size " + std::to_string(imageWidth) + " x " +
                           std::to_string(imageHeight));
  }
  Bytes bmp(static_cast<std::size_t>(imageWidth) * static_cast<std::size_t>(imageHeight) + kBmpHeaderSize);
  std::intptr_t written = 0;
  if (auto r = call("UFS_GetCaptureImageBufferToBMPImageBuffer", {handle, addressOf(bmp.data()), addressOf(&written)});
      !r) {
    return std::unexpected(r.error());
  }
  return bmp;
}

Status SupremaService::StopGetFingerPrintImage() {
  if (auto r = call("UFS_AbortCapturing", {scannerHandle_.load()}); !r) return std::unexpected(r.error());
  return {};
}

Status SupremaService::SetLed(const LedRequest&) { return {}; }

}  // namespace biometric
