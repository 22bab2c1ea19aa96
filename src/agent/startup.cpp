#include "agent/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "agent/endpoint.h"
#include "agent/server.h"
#include "agent/tls_identity.h"
#include "agent/tray.h"
#include "agent/version_info.h"
#include "platform/resources.h"
#include "platform/terminal.h"
#include "provision/provision.h"
#include "settings/settings.h"
#include "utils/logger.h"

namespace agent {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);
// Messages and answers from this size on are held in memory that is returned as soon as they are
// served.
constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// Ends the process now, the way the agent ends: open connections simply break and calls still
// running on other threads are not waited for.
[[noreturn]] void endProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

ServerOptions serverOptions(const settings::Settings& config, const ListenPlan& plan) {
  ServerOptions options;
  options.addresses = plan.binds;
  if (auto threads = config.integer("/agent/ioThreads"); threads && *threads > 0)
    options.ioThreads = static_cast<std::size_t>(*threads);
  if (auto max = config.integer("/agent/maxMessageBytes"); max && *max > 0)
    options.maxMessageBytes = static_cast<std::size_t>(*max);
  if (auto keepAlive = config.integer("/agent/keepAliveSeconds"); keepAlive && *keepAlive >= 0)
    options.keepAlive = std::chrono::seconds(*keepAlive);
  return options;
}

// An identity of our own that is missing, incomplete or about to expire is made anew before it is
// loaded, and the browsers are made to trust its authority; one the settings supply is left alone.
void provisionIdentity(const utils::Logger& logger) {
  const auto where = provision::defaultLocations();
  auto outcome = provision::ensureIdentity(where);
  if (!outcome) {
    logger.error("TLS identity not made: " + outcome.error());
    return;
  }
  if (outcome->state == provision::IdentityState::Supplied) return;
  if (outcome->state == provision::IdentityState::Made)
    logger.info("new TLS identity in " + where.tlsDir.string() + ": " + outcome->reason);
  for (const auto& line : provision::ensureTrust(where, outcome->authority))
    line.ok ? logger.info(line.text) : logger.warning(line.text);
}

// Someone who started the agent by hand sees that it is up, where pages reach it and where its log
// is; the log itself is not touched.
void announceOnTerminal(const ListenPlan& plan) {
  if (!platform::stderrIsTerminal()) return;
  std::error_code ec;
  const auto log = std::filesystem::absolute(utils::logFileName(kAppName), ec);
  const std::string where = plan.address.starts_with(':') ? "localhost" + plan.address : plan.address;
  std::cerr << kAppName << " is up: pages connect to wss://" << where << "/services\n"
            << "log: " << (ec ? utils::logFileName(kAppName) : log.string()) << std::endl;
}

[[noreturn]] void serve(const utils::Logger& logger, const VersionInfo& version, const ListenPlan& plan) {
  auto config = settings::Settings::load();
  if (!config) throw std::runtime_error(config.error());
  if (config->boolean("/agent/provisionIdentity").value_or(true)) {
    provisionIdentity(logger);
    config = settings::Settings::load();
    if (!config) throw std::runtime_error(config.error());
  }

  auto endpoint = New(logger, *config);
  auto tls = LoadTLSCertificate(tlsIdentityFromSettings(*config));
  if (!tls) throw std::runtime_error(tls.error());

  endpoint->handler->setServerNames(certificateHostNames(tls->get()));

  Server server(*endpoint->handler, std::move(*tls), serverOptions(*config, plan));
  server.start();
  logger.info(utils::formatf("%s listening on: %s", kAppName, plan.address.c_str()));
  announceOnTerminal(plan);
  if (plan.exposed)
    logger.warning(utils::formatf("the address %s is reachable from other machines on the network; a bare port "
                                  "listens on this machine only",
                                  plan.address.c_str()));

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

ListenPlan listenPlan(const std::vector<std::string>& args) {
  std::string address = args.empty() ? kDefaultAddress : args.front();
  if (address.find(':') == std::string::npos)
    return {"localhost:" + address, {"127.0.0.1:" + address, "[::1]:" + address}, false};
  std::string_view host(address);
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return {address, {address}, !isLoopbackHost(host)};
}

int runAgent(const std::vector<std::string>& args) {
  // Every page is one descriptor; the agent may use all the system lets it have. A page that goes
  // away while an answer is being written must not end the agent.
  platform::raiseOpenFileLimit();
  platform::ignoreBrokenPipe();
  platform::returnLargeBlocksAtOnce(kLargeBlockBytes);

  auto version = readVersionInfo();
  if (!version) {
    std::cerr << version.error() << std::endl;
    return 1;
  }
  auto sink = utils::openLogFile(utils::logFileName(kAppName), utils::kAgentLogFile);
  if (!sink) {
    std::cerr << sink.error() << std::endl;
    return 1;
  }
  utils::Logger logger = utils::NewLogger(kAppName, *sink, false);

  ListenPlan plan = listenPlan(args);
  if (!tryListen(plan.binds)) {
    logger.debug(utils::formatf("the port %s is already in use", plan.address.c_str()));
    return 0;
  }

  try {
    serve(logger, *version, plan);
  } catch (const std::exception& e) {
    logger.error(std::string("panic error") + e.what());
  } catch (...) {
    logger.error("panic errorunknown failure");
  }
  endProcess(0);
}

}  // namespace agent
