// Client identification: the machine's outbound IPv4 address and the hardware address of its
// first active adapter. The page always connects over loopback, so the peer address says nothing;
// the pair identifies the machine the agent runs on.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network.h"

namespace utils {

// Public resolver used only to pick the default route: a UDP "connect" sends nothing.
inline constexpr std::string_view kRouteProbeHost = "8.8.8.8";
inline constexpr unsigned short kRouteProbePort = 80;

struct ClientInfo {
  std::string IPAddress;
  std::string MacAddress;
};

// Where the facts come from; tests replace either function.
struct NetworkProbe {
  std::function<std::expected<std::string, std::string>()> outboundIP;
  std::function<std::expected<std::vector<platform::NetworkInterface>, std::string>()> interfaces;
};
NetworkProbe systemNetworkProbe();

// The local address of the default route, dotted decimal, or the system's error.
std::expected<std::string, std::string> getOutboundIP(const NetworkProbe& probe = systemNetworkProbe());

// The first interface (kernel order) that is up and has a hardware address, as lower-case hex
// bytes joined by ":"; "" when there is none or the list cannot be read.
std::string getMacAddr(const NetworkProbe& probe = systemNetworkProbe());

// Both, once per connection. When the IP lookup fails, prints "Erro ao obter o endereço IP: <error>"
// on standard output and returns the error (the MAC is not looked up then).
std::expected<ClientInfo, std::string> GetClientInfo(const NetworkProbe& probe = systemNetworkProbe());

}  // namespace utils
