// The agent from its entry to its end: version file, log, listening address, the port check, the
// object graph, the TLS identity, the server, the tray, and the orderly stop.
#pragma once

#include <string>
#include <vector>

namespace agent {

inline constexpr const char* kAppName = "websocket-mirelok";
inline constexpr const char* kDefaultAddress = "22501";

// Where the agent listens, from the command-line arguments (program name excluded): the first one
// replaces the default. A bare port ("23000", and the default) means this machine only: 127.0.0.1
// and ::1. An address with a colon is used as given: ":23000" is every interface,
// "192.168.1.5:23000" that one; unless its host is a loopback one, the agent warns that other
// machines can reach it.
struct ListenPlan {
  std::string address;             // as the log names it ("localhost:23000" for a bare port)
  std::vector<std::string> binds;  // ServerOptions::addresses
  bool exposed = false;            // reachable from other machines
};
ListenPlan listenPlan(const std::vector<std::string>& args);

// Runs the agent; returns the process's exit status.
int runAgent(const std::vector<std::string>& args);

}  // namespace agent
