#include "platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "platform/system_error.h"

extern char** environ;

namespace platform {

namespace {

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> environmentWith(const ProcessSpec& spec) {
  std::map<std::string, std::string> overrides(spec.extraEnv.begin(), spec.extraEnv.end());
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!overrides.contains(std::string(text.substr(0, text.find('='))))) env.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<Child, std::string> Child::start(const ProcessSpec& spec, const std::optional<std::filesystem::path>& stdoutFile,
                                               const std::optional<std::filesystem::path>& stderrFile) {
  auto path = findProgram(spec.program, spec.searchCurrentDirFirst);
  if (!path) return std::unexpected("executable file not found: " + spec.program);
  // Relative paths would be resolved after the child changes folder.
  std::error_code ec;
  auto program = std::filesystem::absolute(*path, ec);
  if (ec) return std::unexpected(ec.message());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = stdoutFile ? std::filesystem::absolute(*stdoutFile).string() : "";
  const std::string err = stderrFile ? std::filesystem::absolute(*stderrFile).string() : "";
  if (stdoutFile) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (stderrFile) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (spec.workingDir) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argTexts{spec.program};
  argTexts.insert(argTexts.end(), spec.args.begin(), spec.args.end());
  auto argv = pointers(argTexts);
  auto envTexts = environmentWith(spec);
  auto envp = pointers(envTexts);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("start " + spec.program + ": " + systemMessage(rc));
  return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) kill();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill();
}

std::optional<int> Child::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) status_ = statusOf(status);
  return status_;
}

int Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  status_ = statusOf(status);
  return *status_;
}

int Child::kill() {
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
  return wait();
}

}  // namespace platform
