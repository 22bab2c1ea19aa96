// "Plugin.GetFingerPrint": one capture, answered as JPG and WSQ.
#include "biometric/service/capture.h"
#include "biometric/service/dispatcher.h"
#include "biometric/service/frame.h"
#include "biometric/service/tables.h"
#include "utils/json.h"

namespace biometric {

utils::MessageResponse Impl::getFingerPrint(const utils::Context& context, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "init getFingerPrint, content: ", "finished getFingerPrint", request);

  model::RequestGetFinger asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    frame.logError("error parse content, message: ", decoded.error());
    return frame.fail(kBadRequest, errBase64Attribute);
  }
  if (asked.Provider.Finger.empty()) {
    frame.logError("finger name not provied, message: ", errFingerNameMissing);
    return frame.fail(kBadRequest, errFingerNameMissing);
  }
  auto resolved = resolveAcronym(asked.Provider.Acronym);
  if (!resolved) {
    frame.logError("invalid provider acronym, message: ", errReaderAcronymNotFound);
    return frame.fail(kBadRequest, errReaderAcronymNotFound);
  }
  frame.setAcronym(resolved->acronym);
  Service& driver = *resolved->driver;

  if (auto refused = prepareDriver(frame, driver, kInternalError)) return std::move(*refused);
  auto finger = captureFinger(context, driver, converter_, frame.log());
  if (!finger) {
    frame.logError(finger.error().step == CaptureFailure::Capture
                       ? "function GetFingerPrint error, message: "
                       : "function ConvertImageToFormat in GetFingerPrint error, message: ",
                   finger.error().error);
    return frame.fail(kBadRequest, finger.error().error);
  }
  return frame.answer(model::GetFingerResponse{.FingerImage = std::move(finger->jpg),
                                               .FingerImageFormat = std::string(imageFormatName(kFormatJpg)),
                                               .FingerImageWSQ = std::move(finger->wsq),
                                               .Finger = asked.Provider.Finger,
                                               .Height = finger->height,
                                               .Width = finger->width});
}

}  // namespace biometric
