// A child process kept under the caller's control: started, polled, waited for or killed. For
// long-running children (servers in tests, helpers); runProcess is the one-shot form.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace platform {

class Child {
 public:
  // Starts processSpec.program (args, extraEnv, workingDir and searchCurrentDirFirst as in runProcess).
  // Standard input is empty; standard output and error go to the given files (created or
  // truncated), else they are the parent's.
  static std::expected<Child, std::string> start(const ProcessSpec& processSpec,
                                                 const std::optional<std::filesystem::path>& stdoutFile = {},
                                                 const std::optional<std::filesystem::path>& stderrFile = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that is still running.
  ~Child();

  int pid() const { return pid_; }
  // The exit status (128 + signal when killed) once it has ended; nullopt while it runs.
  std::optional<int> poll();
  // Waits for the end; the exit status.
  int wait();
  // Sends SIGKILL and waits.
  int kill();

 private:
  explicit Child(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<int> status_;
};

}  // namespace platform
