// "Plugin.GetAvailableReaders" and "Plugin.GetInstalledReaders", both built on getInfoReaders.
// Listing has the side effects of starting the drivers: libraries load, scanners open.
#include <vector>

#include "biometric/service/dispatcher.h"
#include "biometric/service/frame.h"
#include "biometric/service/tables.h"
#include "utils/json.h"

namespace biometric {

namespace {

using ReaderList = std::optional<std::vector<model::FingerprintReader>>;

void add(ReaderList& list, model::FingerprintReader reader) {
  if (!list) list.emplace();
  list->push_back(std::move(reader));
}

}  // namespace

Impl::ReaderInfo Impl::getInfoReaders(const model::AcronymType& acronym) {
  auto found = service.find(acronym);
  if (found == service.end() || !found->second) return {{"", acronym, false, false}, errReaderAcronymNotFound.data()};
  Service& driver = *found->second;
  ReaderInfo info{{driver.GetName(), acronym, false, false}, std::nullopt};
  if (auto installed = driver.IsInstalled(); !installed) {
    info.error = installed.error();
    return info;
  }
  info.reader.IsInstalled = true;
  if (auto started = driver.StartDlls(); !started) {
    info.error = started.error();
    return info;
  }
  info.reader.IsStarted = true;
  return info;
}

utils::MessageResponse Impl::getAvailableReaders(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "init getAvailableReaders, content: ", "finished getAvailableReaders", request);

  model::AvailableReadersRequestMessage asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    frame.logError("error parse content, message: ", decoded.error());
    return frame.fail(kBadRequest, decoded.error());
  }
  std::vector<std::string> candidates(knownAcronyms.begin(), knownAcronyms.end());
  if (!asked.Acronym.empty()) {
    const std::string upper = upperCase(asked.Acronym);
    const bool known = std::find(candidates.begin(), candidates.end(), upper) != candidates.end();
    frame.log().info(utils::formatf("GetAvailableReaders checking the acronym %s is active=%s", upper.c_str(),
                                    known ? "true" : "false"));
    if (known) {
      candidates = {upper};
      frame.setAcronym(upper);
    }
  }
  ReaderList readers;
  for (const auto& acronym : candidates) {
    frame.log().info("GetAvailableReaders trying get info to acronym " + acronym);
    auto info = getInfoReaders(acronym);
    if (info.error) {
      frame.log().warning(utils::formatf("GetAvailableReaders info not found to acronym %s, message: %s",
                                         acronym.c_str(), info.error->c_str()));
      continue;
    }
    frame.log().info(utils::formatf("GetAvailableReaders info found to acronym %s, name: %s", acronym.c_str(),
                                    info.reader.Manufacturer.c_str()));
    add(readers, std::move(info.reader));
  }
  return frame.answer(model::AvailableReadersResponse{std::move(readers)});
}

utils::MessageResponse Impl::getInstalledReaders(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "init getInstalledReaders, content: ", "finished getInstalledReaders", request);

  model::AvailableReadersRequestMessage asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    frame.logError("invalid provider acronym, message: ", decoded.error());
    return frame.fail(kBadRequest, decoded.error());
  }
  ReaderList readers;
  if (auto resolved = resolveAcronym(asked.Acronym)) {
    // One named reader: listed when it loads and starts, left out (null list) otherwise.
    frame.setAcronym(resolved->acronym);
    auto info = getInfoReaders(resolved->acronym);
    if (info.error) {
      frame.log().warning(utils::formatf("GetInstalledReaders info not found to acronym %s, message: %s",
                                         resolved->acronym.c_str(), info.error->c_str()));
    } else {
      add(readers, std::move(info.reader));
    }
    return frame.answer(model::AvailableReadersResponse{std::move(readers)});
  }
  // Every reader, or none: the first that fails ends the action.
  for (auto acronym : knownAcronyms) {
    auto info = getInfoReaders(std::string(acronym));
    if (info.error) {
      frame.logError("GetInfoReaders function of GetInstalledReaders with error, message: ", *info.error);
      return frame.fail(kBadRequest, *info.error);
    }
    add(readers, std::move(info.reader));
  }
  return frame.answer(model::AvailableReadersResponse{std::move(readers)});
}

}  // namespace biometric
