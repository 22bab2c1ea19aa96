// Services for plugins whose libraries are not built into the agent yet. Each answers
// "Plugin.GetVersion" with its library version and every other action with
// 400 "this action not exists.", so routing and the version answer behave as they will.
#pragma once

#include <string>

#include "utils/service.h"

namespace agent {

class InterimService final : public utils::MessageService {
 public:
  explicit InterimService(std::string version) : version_(std::move(version)) {}

  utils::MessageResponse ProcessMessage(const utils::Context&, const utils::MessageRequest& request) override {
    if (request.Action == "Plugin.GetVersion") {
      utils::MessageResponse response;
      response.Content = utils::Versions{.Mirelok = {}, .Plugin = version_, .Dravik = {}};
      response.Hash = request.Hash;
      return response;
    }
    return utils::errorResponse(400, "this action not exists.");
  }

 private:
  std::string version_;
};

}  // namespace agent
