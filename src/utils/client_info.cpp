#include "utils/client_info.h"

#include <cstdio>
#include <iostream>

namespace utils {

NetworkProbe systemNetworkProbe() {
  return {
      [] { return platform::outboundIPv4(std::string(kRouteProbeHost), kRouteProbePort); },
      [] { return platform::networkInterfaces(); },
  };
}

std::expected<std::string, std::string> getOutboundIP(const NetworkProbe& probe) { return probe.outboundIP(); }

std::string getMacAddr(const NetworkProbe& probe) {
  const auto interfaces = probe.interfaces();
  if (!interfaces) return {};
  for (const auto& nic : *interfaces) {
    if (!nic.up || nic.hardwareAddress.empty()) continue;
    static constexpr char hex[] = "0123456789abcdef";
    std::string mac;
    for (const unsigned char byte : nic.hardwareAddress) {
      if (!mac.empty()) mac += ':';
      mac += hex[byte >> 4];
      mac += hex[byte & 0xF];
    }
    return mac;
  }
  return {};
}

std::expected<ClientInfo, std::string> GetClientInfo(const NetworkProbe& probe) {
  auto ip = getOutboundIP(probe);
  if (!ip) {
    std::cout << "Erro ao obter o endereço IP: " << ip.error() << std::endl;
    return std::unexpected(ip.error());
  }
  return ClientInfo{std::move(*ip), getMacAddr(probe)};
}

}  // namespace utils
