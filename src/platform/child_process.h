// A child process that runs beside its parent: started, signalled and waited for by the caller.
// For programs that drive other long-running programs (test harnesses, supervisors).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/process.h"

namespace platform {

class ChildProcess {
 public:
  // Starts spec.program with spec.args, spec.extraEnv and spec.workingDir; standard input is
  // /dev/null; standard output and error go to the given files (appended) or are inherited.
  // `removeEnv` names variables the child must not see (for example DISPLAY).
  static std::expected<ChildProcess, std::string> start(const ProcessSpec& spec,
                                                        const std::optional<std::string>& stdoutFile = {},
                                                        const std::optional<std::string>& stderrFile = {},
                                                        const std::vector<std::string>& removeEnv = {});
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // kills (SIGKILL) and reaps a child that is still running

  int pid() const { return pid_; }
  bool terminate();  // SIGTERM
  bool interrupt();  // SIGINT
  // The exit status (128 + signal number when killed), or nullopt if still running at the deadline.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

}  // namespace platform
