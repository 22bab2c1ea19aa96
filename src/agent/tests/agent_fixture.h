// The real agent program in a temporary folder of its own: TLS identity, settings, version file,
// working directory, a free port; started and stopped like a user service (no tray).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child.h"

namespace agent::test {

struct AgentSetup {
  std::string settingsJson;  // the whole settings file; empty: the default test settings
  bool versionFile = true;   // copy versioninfo.json into the working directory
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> launcher;  // a program (and its arguments) that runs the agent, e.g. prlimit
};

class AgentProcess {
 public:
  explicit AgentProcess(AgentSetup setup = {});
  ~AgentProcess();  // kills a running agent and removes the folder
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Default test settings: the identity, allowed origins "*.allowed.example" and "page?.test",
  // the trusted host "localhost" with the test authority for downloads, no tray.
  std::string defaultSettings() const;

  // Starts the agent with these arguments (none: the port of this fixture).
  bool start(std::optional<std::vector<std::string>> args = std::nullopt);
  // Waits until the agent answers HTTPS on its port.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status once the process has ended, waiting up to the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::optional<int> terminate();  // SIGTERM, then waitExit

  std::vector<std::string> logLines() const;
  std::string stderrText() const;
  std::string stdoutText() const;
  // The process id of the running agent (of the launcher, which execs it), 0 when none.
  int pid() const;

  unsigned short port = 0;
  std::filesystem::path root;  // everything of this fixture
  std::filesystem::path work;  // the agent's working directory

 private:
  AgentSetup setup_;
  std::optional<platform::Child> child_;
};

// A TCP port that was free a moment ago.
unsigned short freePort();

// Folder with the test javaws program.
std::filesystem::path javawsFolder();

// A program run to its end: exit status and output; status -1 with the reason in err when it
// could not start.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramRun runProgram(const std::string& program, std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {},
                      std::optional<std::string> input = std::nullopt);

std::string readText(const std::filesystem::path& file);
void writeText(const std::filesystem::path& file, const std::string& text);

}  // namespace agent::test
