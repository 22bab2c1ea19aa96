#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/system_error.h"

namespace platform {

namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::vector<NetworkInterface>, std::string> networkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(systemMessage(errno));
  std::vector<NetworkInterface> out;
  // getifaddrs lists each interface's AF_PACKET entry first, in the kernel's index order; the
  // other address families follow. Keep the first appearance of every name.
  auto find = [&](const std::string& name) -> NetworkInterface* {
    for (auto& i : out) {
      if (i.name == name) return &i;
    }
    return nullptr;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetworkInterface* entry = find(a->ifa_name);
    if (entry == nullptr) {
      out.push_back(NetworkInterface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, {}});
      entry = &out.back();
    }
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      bool allZero = true;
      for (int i = 0; i < ll->sll_halen; ++i) allZero = allZero && ll->sll_addr[i] == 0;
      // Loopback reports six zero bytes: that is no hardware address.
      if (!allZero) entry->hardwareAddress.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    }
  }
  freeifaddrs(list);
  return out;
}

std::expected<std::string, std::string> outboundIPv4(const std::string& host, unsigned short port) {
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(systemMessage(errno));
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) {
    return std::unexpected("invalid IPv4 address: " + host);
  }
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return std::unexpected(systemMessage(errno));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::unexpected(systemMessage(errno));
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text);
}

std::expected<std::string, std::string> hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::unexpected(systemMessage(errno));
  return std::string(name);
}

bool portInUse(const std::string& address, unsigned short port) {
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return false;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  std::string target = address.empty() || address == "0.0.0.0" ? "127.0.0.1" : address;
  if (target == "localhost") target = "127.0.0.1";
  if (inet_pton(AF_INET, target.c_str(), &remote.sin_addr) != 1) return false;
  return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
}

}  // namespace platform
