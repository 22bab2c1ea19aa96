#include "platform/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "platform/spawn.h"

namespace platform {

std::expected<Child, std::string> Child::start(const ProcessSpec& processSpec, const std::optional<std::filesystem::path>& stdoutFile,
                                               const std::optional<std::filesystem::path>& stderrFile) {
  detail::ChildStreams streams;
  if (stdoutFile) streams.out = detail::StreamTarget::toFile(*stdoutFile);
  if (stderrFile) streams.err = detail::StreamTarget::toFile(*stderrFile);
  auto pid = detail::spawnChild(processSpec, streams);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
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
  if (done == pid_) status_ = detail::exitStatusOf(status);
  return status_;
}

int Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  status_ = detail::exitStatusOf(status);
  return *status_;
}

int Child::kill() {
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
  return wait();
}

}  // namespace platform
