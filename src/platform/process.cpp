#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/secret.h"
#include "platform/spawn.h"
#include "platform/system_error.h"

extern char** environ;

namespace platform {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::string> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + systemMessage(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool isExecutable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

struct Spawned {
  pid_t pid = -1;
  Fd stdinWrite;
  Fd stdoutRead;
  Fd stderrRead;
};

// Starts the child with pipes for the streams runProcess feeds and collects.
std::expected<Spawned, std::string> spawnWithPipes(const ProcessSpec& processSpec) {
  auto in = makePipe();
  if (!in) return std::unexpected(in.error());
  auto out = makePipe();
  if (!out) return std::unexpected(out.error());
  std::optional<Pipe> err;
  if (processSpec.captureStderr) {
    auto e = makePipe();
    if (!e) return std::unexpected(e.error());
    err = std::move(*e);
  }
  detail::ChildStreams streams;
  streams.in = detail::StreamTarget::descriptor(in->read.get());
  streams.out = detail::StreamTarget::descriptor(out->write.get());
  if (err) streams.err = detail::StreamTarget::descriptor(err->write.get());
  auto pid = detail::spawnChild(processSpec, streams);
  if (!pid) return std::unexpected(pid.error());

  Spawned s;
  s.pid = *pid;
  s.stdinWrite = std::move(in->write);
  s.stdoutRead = std::move(out->read);
  if (err) s.stderrRead = std::move(err->read);
  return s;
}

// Blocks SIGPIPE on this thread while writing to a child that may already be gone, and drops a
// pending one afterwards, so a vanished child never kills the caller.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

// Feeds standard input and drains standard output and error together, so a child that writes a lot
// before reading never deadlocks with us.
void pump(Spawned& child, std::string_view input, ProcessResult& result) {
  SigpipeGuard guard;
  size_t written = 0;
  if (input.empty()) child.stdinWrite.reset();
  // A blocking write of more than the pipe holds would wait for a child that is itself waiting for
  // us to drain its output.
  if (child.stdinWrite.get() >= 0) ::fcntl(child.stdinWrite.get(), F_SETFL, O_NONBLOCK);
  char buffer[65536];
  while (child.stdinWrite.get() >= 0 || child.stdoutRead.get() >= 0 || child.stderrRead.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    auto add = [&](Fd& fd, short events) {
      if (fd.get() >= 0) fds[n++] = pollfd{fd.get(), events, 0};
    };
    add(child.stdinWrite, POLLOUT);
    add(child.stdoutRead, POLLIN);
    add(child.stderrRead, POLLIN);
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.stdinWrite.get()) {
        ssize_t w = ::write(fds[i].fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0 || written == input.size()) child.stdinWrite.reset();
      } else {
        Fd& source = fds[i].fd == child.stdoutRead.get() ? child.stdoutRead : child.stderrRead;
        std::string& sink = &source == &child.stdoutRead ? result.stdoutText : result.stderrText;
        ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
        if (r > 0) {
          sink.append(buffer, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          source.reset();
        }
      }
    }
  }
}

}  // namespace

namespace detail {

namespace {

// The child's environment: the parent's, with the processSpec's variables added or replaced.
std::vector<std::string> childEnvironment(const ProcessSpec& processSpec) {
  std::map<std::string, std::string> overrides(processSpec.extraEnv.begin(), processSpec.extraEnv.end());
  std::vector<std::string> env;
  // Room for everything up front: a reallocation would move short texts by copy and leave their
  // bytes behind.
  std::size_t count = overrides.size();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) ++count;
  env.reserve(count);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!overrides.contains(std::string(text.substr(0, text.find('='))))) env.emplace_back(text);
  }
  for (auto& [name, value] : overrides) {
    std::string& text = env.emplace_back();
    text.append(name).append("=").append(value);  // built in place: no temporary copy to wipe
    // extraEnv is how callers hand a child a secret: leave no copy of ours behind.
    wipeBytes(value.data(), value.size());
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void addStream(posix_spawn_file_actions_t& actions, const StreamTarget& target, int childFd, int openFlags) {
  switch (target.kind) {
    case StreamTarget::Kind::Inherit:
      break;
    case StreamTarget::Kind::Null:
      posix_spawn_file_actions_addopen(&actions, childFd, "/dev/null", openFlags, 0);
      break;
    case StreamTarget::Kind::Descriptor:
      posix_spawn_file_actions_adddup2(&actions, target.fd, childFd);
      break;
    case StreamTarget::Kind::File:
      posix_spawn_file_actions_addopen(&actions, childFd, target.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
  }
}

}  // namespace

int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

std::expected<int, std::string> spawnChild(const ProcessSpec& processSpec, const ChildStreams& streams) {
  auto found = findProgram(processSpec.program, processSpec.searchCurrentDirFirst);
  if (!found) return std::unexpected("executable file not found: " + processSpec.program);
  // Relative paths would be resolved after the child changes folder.
  std::error_code ec;
  const auto program = std::filesystem::absolute(*found, ec);
  if (ec) return std::unexpected(ec.message());
  ChildStreams absolute = streams;
  for (StreamTarget* t : {&absolute.out, &absolute.err}) {
    if (t->kind == StreamTarget::Kind::File) t->file = std::filesystem::absolute(t->file, ec);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  addStream(actions, absolute.in, STDIN_FILENO, O_RDONLY);
  addStream(actions, absolute.out, STDOUT_FILENO, O_WRONLY);
  addStream(actions, absolute.err, STDERR_FILENO, O_WRONLY);
  if (processSpec.workingDir) posix_spawn_file_actions_addchdir_np(&actions, processSpec.workingDir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argTexts{processSpec.program};
  argTexts.insert(argTexts.end(), processSpec.args.begin(), processSpec.args.end());
  auto argv = pointers(argTexts);
  auto envTexts = childEnvironment(processSpec);
  auto envp = pointers(envTexts);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  for (auto& text : envTexts) wipeBytes(text.data(), text.size());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("start " + processSpec.program + ": " + systemMessage(rc));
  return pid;
}

}  // namespace detail

std::optional<std::filesystem::path> findProgram(const std::string& name, bool currentDirFirst) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  if (currentDirFirst) {
    std::error_code ec;
    auto local = std::filesystem::current_path(ec) / name;
    if (!ec && isExecutable(local)) return local;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<ProcessResult, std::string> runProcess(const ProcessSpec& processSpec) {
  auto child = spawnWithPipes(processSpec);
  if (!child) return std::unexpected(child.error());
  ProcessResult result;
  pump(*child, processSpec.stdinData.value_or(""), result);
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("wait: " + systemMessage(errno));
  }
  result.exitStatus = detail::exitStatusOf(status);
  return result;
}

std::expected<void, std::string> startDetached(const ProcessSpec& processSpec) {
  auto spawned = detail::spawnChild(processSpec, detail::ChildStreams{});
  if (!spawned) return std::unexpected(spawned.error());
  pid_t pid = *spawned;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform
