// The agent from its entry to its end: version file, log, listening address, the port check, the
// object graph, the TLS identity, the server, the tray, and the orderly stop.
#pragma once

#include <string>
#include <vector>

namespace agent {

inline constexpr const char* kAppName = "websocket-mirelok";
inline constexpr const char* kDefaultAddress = ":22501";

// The listening address from the command-line arguments (program name excluded): the first one
// replaces the default, and a bare port gets a ":" in front.
std::string listeningAddress(const std::vector<std::string>& args);

// Runs the agent; returns the process's exit status.
int runAgent(const std::vector<std::string>& args);

}  // namespace agent
