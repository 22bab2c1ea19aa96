// The agent's service for the plugin "listener-sanquil": one action, "Plugin.RetrieveDNA", which
// answers the host name and the machine identifiers of the maker's library.
#pragma once

#include "machineid/dna_records.h"
#include "machineid/machineid.h"
#include "utils/logger.h"
#include "utils/service.h"

namespace machineid {

class DnaService final : public utils::MessageService {
 public:
  // `library` defaults to the process-wide one; it must outlive the service.
  explicit DnaService(utils::Logger logger, DnaLibrary& library = processDnaLibrary());

  // "Plugin.RetrieveDNA" -> RetrieveDNA; any other action: 400 "this action not exists.".
  utils::MessageResponse ProcessMessage(const utils::Context& context, const utils::MessageRequest& request) override;

  // The action itself: content {"useProxyWMI":bool} -> ResponseSanquilMachineDNA, or a 400 that
  // names the step that failed. Writes no log lines and leaves the hash empty.
  utils::MessageResponse RetrieveDNA(const utils::MessageRequest& request);

 private:
  utils::Logger logger_;
  DnaLibrary& library_;
};

}  // namespace machineid
