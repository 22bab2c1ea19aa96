#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

std::vector<std::string> childEnvironment(const ProcessSpec& spec, const std::vector<std::string>& removeEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = std::find(removeEnv.begin(), removeEnv.end(), name) != removeEnv.end() ||
                std::any_of(spec.extraEnv.begin(), spec.extraEnv.end(), [&](const auto& kv) { return kv.first == name; });
    if (!drop) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : spec.extraEnv) env.push_back(name + "=" + value);
  return env;
}

int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessSpec& spec,
                                                             const std::optional<std::string>& stdoutFile,
                                                             const std::optional<std::string>& stderrFile,
                                                             const std::vector<std::string>& removeEnv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFile) posix_spawn_file_actions_addopen(&actions, 1, stdoutFile->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (stderrFile) posix_spawn_file_actions_addopen(&actions, 2, stderrFile->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (spec.workingDir) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir->c_str());

  std::vector<std::string> args{spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = childEnvironment(spec, removeEnv);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = spec.program.find('/') == std::string::npos
               ? posix_spawnp(&pid, spec.program.c_str(), &actions, nullptr, argv.data(), envp.data())
               : posix_spawn(&pid, spec.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("start " + spec.program + ": " + std::strerror(rc));
  return ChildProcess(pid);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &raw, 0);
  }
}

bool ChildProcess::terminate() { return pid_ > 0 && kill(pid_, SIGTERM) == 0; }
bool ChildProcess::interrupt() { return pid_ > 0 && kill(pid_, SIGINT) == 0; }

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return statusOf(raw);
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace platform
