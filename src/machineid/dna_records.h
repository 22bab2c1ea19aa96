// The content records of the machine DNA action, shared by the agent and listener-sanquil.
#pragma once

#include <string>
#include <tuple>

#include "utils/record.h"

namespace machineid {

// Request content: whether the maker's library is to query the hardware through its proxy.
struct RequestSanquilMachineDNA {
  bool UseProxyWMI = false;
  static constexpr auto fields = std::tuple{utils::field("useProxyWMI", &RequestSanquilMachineDNA::UseProxyWMI)};
};

struct ResponseSanquilMachineDNA {
  std::string Hostname;
  std::string Dna;
  std::string DnaOld;
  std::string OTCode;
  static constexpr auto fields = std::tuple{utils::field("hostname", &ResponseSanquilMachineDNA::Hostname),
                                            utils::field("dna", &ResponseSanquilMachineDNA::Dna),
                                            utils::field("dnaOld", &ResponseSanquilMachineDNA::DnaOld),
                                            utils::field("otCode", &ResponseSanquilMachineDNA::OTCode)};
};

}  // namespace machineid
