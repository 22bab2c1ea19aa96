// One fingerprint capture as both capture actions do it: the driver made ready, the driver's capture
// (cancelled when the connection goes away), then the BMP converted to WSQ and to JPG, as base64.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "biometric/convert.h"
#include "biometric/service.h"
#include "biometric/service/frame.h"
#include "utils/logger.h"
#include "utils/service.h"

namespace biometric {

struct CapturedFinger {
  std::string jpg;  // base64
  std::string wsq;  // base64
  std::int64_t height = 0;
  std::int64_t width = 0;
};

struct CaptureFailure {
  enum Step { Capture, Convert } step = Capture;
  Error error;
  bool disconnected = false;  // the connection went away and the driver was stopped for it
};

// The failure of a capture whose connection closed before the capture began.
inline constexpr const char* kConnectionClosed = "capture cancelled: the connection was closed";

// The driver's IsInstalled, then StartDlls, as a capture begins: nullopt when the scanner is ready,
// else the answer (a library that does not load is answered with `notInstalledStatus`).
std::optional<utils::MessageResponse> prepareDriver(const HandlerFrame& frame, Service& driver,
                                                    std::int64_t notInstalledStatus);

std::expected<CapturedFinger, CaptureFailure> captureFinger(const utils::Context& context, Service& driver,
                                                            ImageConverter& converter, const utils::Logger& log);

}  // namespace biometric
