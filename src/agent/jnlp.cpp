#include "agent/jnlp.h"

#include <cstdio>

#include "platform/process.h"
#include "settings/settings.h"

namespace agent {

DownloadPolicy JnlpLauncher::policyFromSettings(const settings::Settings& s) {
  DownloadPolicy policy;
  policy.trustedHosts = s.strings("/agent/trustedDownloadHosts");
  if (auto ca = s.string("/agent/downloadCaFile"); ca && !ca->empty()) {
    policy.extraCaFile = *ca;
    if (policy.extraCaFile.is_relative() && !s.file().empty())
      policy.extraCaFile = s.file().parent_path() / policy.extraCaFile;
  }
  return policy;
}

utils::MessageResponse JnlpLauncher::ExecuteJNLP(const utils::Context&, const utils::MessageRequest& request) {
  std::lock_guard launch(launchMutex_);
  logger_.info("starting routine jnlp");

  auto file = downloadFile(request.Content, kJnlpFileName, policy_);
  if (!file) {
    logger_.error("error downloading jnlp file, msg: " + file.error());
    return utils::errorResponse(400, "Error downloading the file:  " + file.error());
  }
  logger_.info("jnlp file downloaded");

  platform::ProcessSpec processSpec;
  processSpec.program = program_;
  processSpec.args = {*file};
  auto run = platform::runProcess(processSpec);
  std::string failure;
  if (!run) {
    failure = run.error();
  } else {
    // The program's output belongs on the agent's own standard output.
    if (!run->stdoutText.empty()) {
      std::fwrite(run->stdoutText.data(), 1, run->stdoutText.size(), stdout);
      std::fflush(stdout);
    }
    if (run->exitStatus != 0) failure = "exit status " + std::to_string(run->exitStatus);
  }
  if (!failure.empty()) {
    logger_.error("error when executing the javaws command, msg: " + failure);
    return utils::errorResponse(400, "Error when executing the javaws command: " + failure);
  }
  logger_.info("jnlp file running...");
  return {};
}

}  // namespace agent
