// The Java Web Start launcher of the plugin "jnlp": downloads the launch file the page names and
// starts the Java Web Start program on it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "agent/download.h"
#include "utils/envelope.h"
#include "utils/logger.h"
#include "utils/service.h"

namespace settings { class Settings; }

namespace agent {

inline constexpr const char* kJnlpFileName = "Pelloran.jnlp";
inline constexpr const char* kJavawsProgram = "javaws";

class JnlpLauncher {
 public:
  JnlpLauncher(utils::Logger logger, DownloadPolicy policy, std::string program = kJavawsProgram)
      : logger_(std::move(logger)), policy_(std::move(policy)), program_(std::move(program)) {}

  // Reads /agent/trustedDownloadHosts and /agent/downloadCaFile.
  static DownloadPolicy policyFromSettings(const settings::Settings& settings);

  // The request's Content is the URL; the action is not looked at. Answers with neither content
  // nor error once the program has ended with status 0. Launches run one at a time: they share
  // the one file name in the working directory.
  utils::MessageResponse ExecuteJNLP(const utils::Context& context, const utils::MessageRequest& request);

 private:
  utils::Logger logger_;
  DownloadPolicy policy_;
  std::string program_;
  std::mutex launchMutex_;
};

}  // namespace agent
