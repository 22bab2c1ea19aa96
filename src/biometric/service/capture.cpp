#include "biometric/service/capture.h"

#include "biometric/service/cancel_on_disconnect.h"

namespace biometric {

std::optional<utils::MessageResponse> prepareDriver(const HandlerFrame& frame, Service& driver,
                                                    std::int64_t notInstalledStatus) {
  if (auto installed = driver.IsInstalled(); !installed) {
    frame.logError("provider acronym dll failed to be installed, message: ", installed.error());
    return frame.fail(notInstalledStatus, installed.error());
  }
  if (auto started = driver.StartDlls(); !started) {
    frame.logError("provider acronym dll failed to start, message: ", started.error());
    return frame.fail(kBadRequest, started.error());
  }
  return std::nullopt;
}

std::expected<CapturedFinger, CaptureFailure> captureFinger(const utils::Context& context, Service& driver,
                                                            ImageConverter& converter, const utils::Logger& log) {
  // A page that is gone already gets no capture that would wait for a finger.
  if (context.stop.stop_requested())
    return std::unexpected(CaptureFailure{CaptureFailure::Capture, kConnectionClosed, true});
  CapturedFinger finger;
  std::expected<Bytes, Error> bmp;
  bool disconnected = false;
  {
    CancelOnDisconnect guard(context.stop, driver, log);
    bmp = driver.GetFingerPrint(finger.height, finger.width);
    disconnected = guard.fired();
  }
  if (!bmp) return std::unexpected(CaptureFailure{CaptureFailure::Capture, bmp.error(), disconnected});
  auto wsq = converter.ConvertImageToFormat(*bmp, kFormatWsq);
  if (!wsq) return std::unexpected(CaptureFailure{CaptureFailure::Convert, wsq.error(), disconnected});
  auto jpg = converter.ConvertImageToFormat(*bmp, kFormatJpg);
  if (!jpg) return std::unexpected(CaptureFailure{CaptureFailure::Convert, jpg.error(), disconnected});
  finger.wsq = std::move(*wsq);
  finger.jpg = std::move(*jpg);
  return finger;
}

}  // namespace biometric
