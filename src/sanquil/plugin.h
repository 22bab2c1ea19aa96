// listener-sanquil's remote-call service "Plugin": version, machine verification, block-list
// update and machine DNA. Every failure is reported in the reply's Error; none at the call level.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "machineid/machineid.h"
#include "sanquil/model.h"
#include "sanquil/plugin_log.h"
#include "sanquil/rpc.h"

namespace sanquil {

inline constexpr std::string_view kPluginVersion = "1.3.1";

// Result codes of the machine-identity steps.
inline constexpr std::int64_t RETURN_FUNCTION_OK = 0;
inline constexpr std::int64_t ERROR_FUNCTION_HOSTNAME = -4;
inline constexpr std::int64_t ERROR_DLL_INITIALIZE = -5;

// Error codes of the replies.
inline constexpr std::int64_t kErrorRequestContent = 99;        // RetrieveDNA content does not decode
inline constexpr std::int64_t kErrorVerifyMachine = 98;         // running Sanquil failed or its answer does not fit
inline constexpr std::int64_t kErrorUpdateBlackList = 97;       // running Sanquil failed
inline constexpr std::int64_t kErrorUpdateBlackListDecode = 96; // a list or an answer that does not decode

struct PluginOptions {
  std::filesystem::path sanquilFolder = ".";  // where "Sanquil" is and runs
  machineid::DnaLibrary* dna = nullptr;       // default: the process-wide library
  PluginLog* log = nullptr;                   // default: no log
  // Ends the program for Exit after the log is closed. Default: std::_Exit(0).
  std::function<void()> exitProgram;
};

class Plugin {
 public:
  explicit Plugin(PluginOptions options);

  // Logs, closes the log and ends the program: never returns (unless a test's exitProgram does).
  void Exit(std::int64_t ignored);
  ResponseMessage GetVersion(const RequestMessage& request);
  ResponseMessage VerifyMachine(const RequestMessage& request);
  ResponseMessage UpdateBlackList(const RequestMessage& request);
  ResponseMessage RetrieveDNA(const RequestMessage& request);

 private:
  PluginLog& log();

  PluginOptions options_;
  PluginLog silent_;
};

// The service's methods for the remote-call server: "Plugin.Exit", "Plugin.GetVersion", ...
// The plugin must outlive the table.
RpcMethodTable pluginMethods(Plugin& plugin);

// The program argument of UpdateBlackList: standard base64 of {"content":<list as JSON>}.
std::string blackListArgument(const std::vector<RequestSanquilUpdateBlacklist>& list);

}  // namespace sanquil
