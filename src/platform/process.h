// Child processes: start, feed standard input, collect standard output, wait.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ProcessSpec {
  std::string program;                 // a path, or a bare name to search for
  std::vector<std::string> args;       // argv[1..], passed as separate words, never through a shell
  // Variables added to (or replacing those of) the parent's environment. The way to hand a secret
  // to a child: other users can read a process's command line, not its environment.
  std::vector<std::pair<std::string, std::string>> extraEnv;
  std::optional<std::string> stdinData;   // written to the child's standard input, then closed
  std::optional<std::filesystem::path> workingDir;
  bool searchCurrentDirFirst = false;  // look for a bare name in the current folder before PATH
  bool captureStderr = false;          // else the child's standard error is the parent's
};

struct ProcessResult {
  int exitStatus = 0;    // exit code; 128 + signal number when killed by a signal
  std::string stdoutText;
  std::string stderrText;  // only with captureStderr
};

// Runs the program to its end. Fails only when it cannot be started (the text says why).
std::expected<ProcessResult, std::string> runProcess(const ProcessSpec& processSpec);

// Starts the program and does not wait for it (the child is reaped in the background).
std::expected<void, std::string> startDetached(const ProcessSpec& processSpec);

// Where a bare program name resolves: the current folder first when asked, then PATH.
std::optional<std::filesystem::path> findProgram(const std::string& name, bool currentDirFirst);

}  // namespace platform
