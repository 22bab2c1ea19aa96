#include "utils/client_info.h"

#include <gtest/gtest.h>

#include <cctype>

namespace utils {
namespace {

using platform::NetworkInterface;
using Interfaces = std::vector<NetworkInterface>;

NetworkProbe fakeProbe(std::expected<std::string, std::string> ip,
                       std::expected<Interfaces, std::string> interfaces, int* interfaceCalls = nullptr) {
  return {[ip] { return ip; },
          [interfaces, interfaceCalls] {
            if (interfaceCalls) ++*interfaceCalls;
            return interfaces;
          }};
}

const NetworkInterface loopback{"lo", true, {}};
const NetworkInterface ethernetDown{"eth0", false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
const NetworkInterface wifiUp{"wlan0", true, {0xa4, 0xB1, 0xc2, 0xd3, 0xe4, 0xf5}};
const NetworkInterface virtualUp{"vboxnet0", true, {0x0a, 0x00, 0x27, 0x00, 0x00, 0x00}};
const NetworkInterface tunnelUp{"tun0", true, {}};
const NetworkInterface oneByte{"odd0", true, {0x7}};

TEST(ClientInfo, MacOfFirstInterfaceThatIsUpWithAnAddress) {
  struct Case {
    const char* name;
    std::expected<Interfaces, std::string> interfaces;
    std::string mac;
  };
  const Case cases[] = {
      {"wifi after a disconnected ethernet", Interfaces{loopback, ethernetDown, wifiUp}, "a4:b1:c2:d3:e4:f5"},
      {"virtual adapter listed first", Interfaces{virtualUp, wifiUp}, "0a:00:27:00:00:00"},
      {"tunnel without address passed over", Interfaces{tunnelUp, loopback, wifiUp}, "a4:b1:c2:d3:e4:f5"},
      {"one-byte address", Interfaces{oneByte, wifiUp}, "07"},
      {"nothing qualifies", Interfaces{loopback, ethernetDown, tunnelUp}, ""},
      {"empty list", Interfaces{}, ""},
      {"list unreadable", std::unexpected(std::string("getifaddrs: denied")), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getMacAddr(fakeProbe("10.0.0.2", c.interfaces)), c.mac) << c.name;
  }
}

TEST(ClientInfo, PairWhenTheRouteIsKnown) {
  const auto info = GetClientInfo(fakeProbe("10.0.0.2", Interfaces{loopback, wifiUp}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->IPAddress, "10.0.0.2");
  EXPECT_EQ(info->MacAddress, "a4:b1:c2:d3:e4:f5");
}

TEST(ClientInfo, NoRouteReportsOnStandardOutputAndSkipsTheMac) {
  int interfaceCalls = 0;
  testing::internal::CaptureStdout();
  const auto info = GetClientInfo(
      fakeProbe(std::unexpected(std::string("connect: Network is unreachable")), Interfaces{wifiUp}, &interfaceCalls));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "connect: Network is unreachable");
  EXPECT_EQ(out, "Erro ao obter o endereço IP: connect: Network is unreachable\n");
  EXPECT_EQ(interfaceCalls, 0);
}

// "hh:hh:...": lower-case hex byte pairs joined by colons.
bool looksLikeMac(const std::string& mac) {
  if (mac.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    if (i % 3 == 2 ? c != ':' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool looksLikeIPv4(const std::string& ip) {
  int dots = 0;
  for (const char c : ip) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3 && !ip.starts_with('.') && !ip.ends_with('.');
}

TEST(ClientInfo, ThisMachine) {
  // Whatever the machine has, the texts have the documented shapes.
  const std::string mac = getMacAddr();
  EXPECT_TRUE(mac.empty() || looksLikeMac(mac)) << mac;
  testing::internal::CaptureStdout();
  const auto info = GetClientInfo();
  const std::string out = testing::internal::GetCapturedStdout();
  if (info) {
    EXPECT_TRUE(looksLikeIPv4(info->IPAddress)) << info->IPAddress;
    EXPECT_EQ(info->MacAddress, mac);
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(out, "Erro ao obter o endereço IP: " + info.error() + "\n");
  }
}

}  // namespace
}  // namespace utils
