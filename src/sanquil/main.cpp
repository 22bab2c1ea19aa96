// listener-sanquil <port>: the plugin program. Serves the remote-call service "Plugin" on
// 127.0.0.1:<port> until a host calls Plugin.Exit.
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/tcp.h"
#include "sanquil/plugin.h"
#include "sanquil/plugin_log.h"
#include "sanquil/rpc.h"
#include "settings/settings.h"
#include "utils/logger.h"

namespace {

sanquil::RpcServerOptions serverOptions(sanquil::PluginLog& log) {
  sanquil::RpcServerOptions options;
  auto loaded = settings::Settings::load();
  if (!loaded) {
    log.print("settings: " + loaded.error() + "; using the defaults");
    return options;
  }
  if (auto bytes = loaded->integer("/sanquil/maxLineBytes"); bytes && *bytes > 0) {
    options.maxLineBytes = static_cast<std::size_t>(*bytes);
  }
  if (auto calls = loaded->integer("/sanquil/maxCallsPerConnection"); calls && *calls > 0) {
    options.maxCallsPerConnection = static_cast<std::size_t>(*calls);
  }
  if (auto same = loaded->boolean("/sanquil/sameUserOnly")) options.sameUserOnly = *same;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // The working folder is the host's: a link planted there must not turn our appends onto
  // another file, and the log names the machine's software, so it is the user's alone.
  auto sink = utils::openLogFile(std::string(sanquil::kLogFile),
                                 utils::LogFileOptions{.mode = 0600, .maxBytes = 0, .noFollow = true});
  if (!sink) {
    std::cerr << "error opening file: " << sink.error() << '\n';
    return 1;
  }
  sanquil::PluginLog log(*sink);

  if (argc < 2) {
    std::cerr << "usage: listener-sanquil <port>\n";
    log.print("Erro ao subir listener" + std::string("listen tcp 127.0.0.1:: missing port argument"));
    return 1;
  }
  const std::string port = argv[1];

  sanquil::Plugin plugin(sanquil::PluginOptions{.sanquilFolder = ".", .dna = nullptr, .log = &log, .exitProgram = {}});
  sanquil::RpcMethodTable methods = sanquil::pluginMethods(plugin);
  if (methods.empty()) {
    log.print("Erro ao registrar listener" + std::string("no methods"));
    return 1;
  }
  auto listener = platform::TcpListener::listenLoopback(port);
  if (!listener) {
    log.print("Erro ao subir listener" + listener.error());
    return 1;
  }
  log.print("Aceitando requisicoes na porta  " + port);

  sanquil::RpcServer server(std::move(methods), serverOptions(log), log);
  server.serve(*listener);
  log.close();
  // Calls may still run on other threads: end without tearing down what they use.
  std::_Exit(0);
}
