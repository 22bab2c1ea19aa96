// "Plugin.StopGetFingerPrint": cancels a capture that another connection runs on the same driver.
// It answers once the driver has done its part (after its pause, for the drivers that have one).
#include "biometric/service/dispatcher.h"
#include "biometric/service/frame.h"
#include "biometric/service/tables.h"
#include "utils/json.h"

namespace biometric {

utils::MessageResponse Impl::stopGetFingerPrint(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "init stopGetFingerPrint, content: ", "finished stopGetFingerPrint", request);

  model::StopGetFingerRequestMessage asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    frame.logError("error parse content, message: ", decoded.error());
    return frame.fail(kBadRequest, decoded.error());
  }
  auto resolved = resolveAcronym(asked.Acronym);
  if (!resolved) return frame.fail(kBadRequest, errReaderAcronymNotFound);
  frame.setAcronym(resolved->acronym);

  if (auto stopped = resolved->driver->StopGetFingerPrintImage(); !stopped) {
    frame.logError("function StopGetFingerPrintImage with error, message: ", stopped.error());
    return frame.fail(kBadRequest, stopped.error());
  }
  return frame.answer(model::StopGetFingerResponse{.Result = true});
}

}  // namespace biometric
