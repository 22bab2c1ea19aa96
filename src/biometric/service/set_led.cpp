// "Plugin.SetLed": one light switched on or off. The answer is always a result, never an error:
// false only when the request cannot be used.
#include "biometric/service/dispatcher.h"
#include "biometric/service/frame.h"
#include "biometric/service/tables.h"
#include "utils/json.h"

namespace biometric {

utils::MessageResponse Impl::setLed(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "init setLed, content: ", "finished setLed", request);
  const auto result = [&frame](bool value) { return frame.answer(model::SetLedResponseMessage{.Result = value}); };

  model::SetLedRequestMessage asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    frame.logError("error parse content, message: ", decoded.error());
    return result(false);
  }
  auto resolved = resolveAcronym(asked.Acronym);
  if (!resolved) {
    frame.logError("invalid provider acronym, message: ", errReaderAcronymNotFound);
    return result(false);
  }
  frame.setAcronym(resolved->acronym);
  Service& driver = *resolved->driver;

  if (auto installed = driver.IsInstalled(); !installed) {
    frame.logError("provider acronym dll failed to be installed, message: ", installed.error());
    return result(true);
  }
  if (auto started = driver.StartDlls(); !started) {
    frame.logError("provider acronym dll failed to start, message: ", started.error());
    return result(true);
  }
  const LedRequest led{.Count = 0, .TurnedOn = true, .Sleep = 0,
                       .LedInfos = {LedInfo{.Color = asked.Color, .Status = asked.TurnOnOff}}};
  if (auto set = driver.SetLed(led); !set) frame.logError("function SetLed with error, message: ", set.error());
  return result(true);
}

}  // namespace biometric
