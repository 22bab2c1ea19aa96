// mirelok-setup: makes or renews this user's TLS identity for the agent, has the browsers trust
// its authority, prepares the agent's working folder, and (--start) starts the agent there.
//
//   mirelok-setup [--force-new] [--workdir DIR] [--start [AGENT ARGUMENTS...]]
//
// Exit status 0 when the identity is usable (made, kept or supplied by the settings), 1 when it
// could not be made, 2 for a bad command line. Trust lines that say "NOT trusted" are reported and
// do not change the status: the agent serves all the same, and the line says how to fix it.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/exec.h"
#include "platform/paths.h"
#include "provision/provision.h"

namespace {

struct Options {
  bool forceNew = false;
  bool start = false;
  std::optional<std::filesystem::path> workdir;
  std::vector<std::string> agentArgs;
};

constexpr const char* kUsage = "usage: mirelok-setup [--force-new] [--workdir DIR] [--start [AGENT ARGUMENTS...]]";

std::optional<Options> parse(const std::vector<std::string>& args) {
  Options options;
  const char* force = std::getenv("MIRELOK_FORCE_NEW_IDENTITY");
  options.forceNew = force != nullptr && std::string(force) == "1";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--force-new") {
      options.forceNew = true;
    } else if (arg == "--workdir" && i + 1 < args.size() && !args[i + 1].empty()) {
      options.workdir = args[++i];
    } else if (arg == "--start") {
      options.start = true;
      options.agentArgs.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The identity and trust, unless the settings turn provisioning off. False when no usable
// identity could be made.
bool provisionIdentity(const Options& options) {
  const auto where = provision::defaultLocations();
  if (!options.forceNew && !provision::provisioningWanted(where)) {
    std::cout << "provisioning is turned off by /agent/provisionIdentity in " << where.settingsFile.string() << "\n";
    return true;
  }
  // Trust lines, "NOT trusted" ones included, are the report: standard output. Only an identity
  // that could not be made is an error.
  auto lines = provision::provisionAll(where, options.forceNew);
  for (std::size_t i = 0; i < lines.size(); ++i) (i == 0 && !lines[i].ok ? std::cerr : std::cout) << lines[i].text << "\n";
  return lines.empty() || lines.front().ok;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << kUsage << "\n";
    return 2;
  }
  // With --start the agent provisions at its own start (and logs it); here only without.
  const bool identityMade = options->start || provisionIdentity(*options);

  if (options->workdir || options->start) {
    auto workdir = options->workdir.value_or(provision::defaultWorkdir());
    if (auto prepared = provision::prepareWorkdir(workdir, provision::installedVersionFile()); !prepared) {
      std::cerr << prepared.error() << "\n";
      return 1;
    }
    if (options->start) {
      std::cout.flush();
      std::cerr << platform::replaceProcess(platform::programDir() / "mirelok", options->agentArgs, workdir) << "\n";
      return 1;
    }
  }
  return identityMade ? 0 : 1;
}
