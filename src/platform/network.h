// Network interfaces, host name and the local address of the default route.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {

struct NetworkInterface {
  std::string name;
  bool up = false;
  std::vector<unsigned char> hardwareAddress;  // empty when the interface has none
};

// Interfaces in the order the kernel lists them; an error text when the list cannot be read.
std::expected<std::vector<NetworkInterface>, std::string> networkInterfaces();

// The local IPv4 address the system would use to reach host:port, found by "connecting" a UDP
// socket (nothing is sent). Error: the system's message.
std::expected<std::string, std::string> outboundIPv4(const std::string& host, unsigned short port);

// The machine's host name, or the system's message.
std::expected<std::string, std::string> hostName();

// True when something already listens on addr:port (a TCP connect succeeds).
bool portInUse(const std::string& address, unsigned short port);

}  // namespace platform
