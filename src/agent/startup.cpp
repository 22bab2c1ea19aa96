#include "agent/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "agent/endpoint.h"
#include "agent/server.h"
#include "agent/tls_identity.h"
#include "agent/tray.h"
#include "agent/version_info.h"
#include "settings/settings.h"
#include "utils/logger.h"

namespace agent {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

// Ends the process now, the way the agent ends: open connections simply break and calls still
// running on other threads are not waited for.
[[noreturn]] void endProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void serve(const utils::Logger& logger, const VersionInfo& version, const std::string& address) {
  auto config = settings::Settings::load();
  if (!config) throw std::runtime_error(config.error());

  auto endpoint = New(logger, *config);
  auto tls = LoadTLSCertificate(tlsIdentityFromSettings(*config));
  if (!tls) throw std::runtime_error(tls.error());

  ServerOptions options;
  options.address = address;
  if (auto threads = config->integer("/agent/ioThreads"); threads && *threads > 0)
    options.ioThreads = static_cast<std::size_t>(*threads);
  Server server(*endpoint->handler, std::move(*tls), options);
  server.start();
  logger.info(utils::formatf("%s listening on: %s", kAppName, address.c_str()));

  bool trayWanted = config->boolean("/agent/tray").value_or(true);
  if (trayWanted && runTray({"Mirelok - " + version.StringFileInfo.ProductVersion, "Fechar", "Sair da aplicação"})) {
    logger.info("Exit program");
    endProcess(0);
  }

  StopCause cause = server.waitForStop();
  if (cause.signal)
    logger.fatal("Terminating: " + cause.text);
  else
    logger.fatal("Failed to serve: " + cause.text);

  if (auto down = server.shutdown(kShutdownDeadline); !down) {
    logger.fatal("Error on shutdown server: " + down.error());
    endProcess(1);
  }
  logger.info(utils::formatf("%s closed", kAppName));
  endProcess(0);
}

}  // namespace

std::string listeningAddress(const std::vector<std::string>& args) {
  std::string address = args.empty() ? kDefaultAddress : args.front();
  if (address.find(':') == std::string::npos) address = ":" + address;
  return address;
}

int runAgent(const std::vector<std::string>& args) {
  auto version = readVersionInfo();
  if (!version) {
    std::cerr << version.error() << std::endl;
    return 1;
  }
  auto sink = utils::openLogFile(utils::logFileName(kAppName));
  if (!sink) {
    std::cerr << sink.error() << std::endl;
    return 1;
  }
  utils::Logger logger = utils::NewLogger(kAppName, *sink, false);

  std::string address = listeningAddress(args);
  if (!tryListen(address)) {
    logger.debug(utils::formatf("the port %s is already in use", address.c_str()));
    return 0;
  }

  try {
    serve(logger, *version, address);
  } catch (const std::exception& e) {
    logger.error(std::string("panic error") + e.what());
  } catch (...) {
    logger.error("panic errorunknown failure");
  }
  endProcess(0);
}

}  // namespace agent
