#include "platform/prompt.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/system_error.h"

namespace platform {

namespace {

// The password box's own exit status when it cannot show itself; its standard output then says why.
constexpr int kDialogFailed = 2;
// Longer answers are refused rather than cut: a cut password would lock a file with the wrong one.
constexpr std::size_t kMaxAnswer = 4096;

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A descriptor closed when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The program's whole standard output (up to kMaxAnswer + 1 bytes kept) and its exit status. The
// output buffer is wiped before it is dropped: it may hold the password.
struct Answer {
  std::array<char, kMaxAnswer + 1> bytes{};
  std::size_t size = 0;
  int exitStatus = 0;
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { wipeBytes(bytes.data(), bytes.size()); }
  std::string_view text() const { return {bytes.data(), size}; }
};

std::expected<void, std::string> runForAnswer(const std::string& program, std::string_view title,
                                              std::string_view prompt, Answer& answer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + systemMessage(errno));
  Descriptor readEnd(fds[0]);
  Descriptor writeEnd(fds[1]);

  ProcessSpec processSpec;
  processSpec.program = program;
  processSpec.args = {std::string(title), std::string(prompt)};
  detail::ChildStreams streams;
  streams.in = detail::StreamTarget::null();
  streams.out = detail::StreamTarget::descriptor(writeEnd.get());
  auto pid = detail::spawnChild(processSpec, streams);
  if (!pid) return std::unexpected(pid.error());
  writeEnd.close();  // else the read below never sees the end

  char discard[512];
  for (;;) {
    const bool full = answer.size == answer.bytes.size();
    char* into = full ? discard : answer.bytes.data() + answer.size;
    const std::size_t room = full ? sizeof discard : answer.bytes.size() - answer.size;
    const ssize_t got = ::read(readEnd.get(), into, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!full) answer.size += static_cast<std::size_t>(got);
  }
  wipeBytes(discard, sizeof discard);

  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("wait: " + systemMessage(errno));
  }
  answer.exitStatus = detail::exitStatusOf(status);
  return {};
}

// The answer of a confirmed box: its first line, without the line break.
std::expected<Secret, std::string> firstLine(const Answer& answer) {
  std::string_view text = answer.text();
  const auto end = text.find('\n');
  if (end == std::string_view::npos && text.size() > kMaxAnswer) {
    return std::unexpected("the answer to the password prompt is longer than " + std::to_string(kMaxAnswer) +
                           " bytes");
  }
  return Secret(text.substr(0, end));
}

std::expected<Secret, std::string> askThroughAskpass(const std::string& program, std::string_view title,
                                                     std::string_view prompt) {
  Answer answer;
  if (auto ran = runForAnswer(program, title, prompt, answer); !ran) return std::unexpected(ran.error());
  if (answer.exitStatus != 0) return std::unexpected(std::string(kPromptCancelled));
  return firstLine(answer);
}

std::expected<Secret, std::string> askThroughDialog(const std::filesystem::path& program, std::string_view title,
                                                    std::string_view prompt) {
  Answer answer;
  if (auto ran = runForAnswer(program.string(), title, prompt, answer); !ran) return std::unexpected(ran.error());
  if (answer.exitStatus == 0) return firstLine(answer);
  if (answer.exitStatus == kDialogFailed) {
    std::string_view why = answer.text();
    if (const auto end = why.find('\n'); end != std::string_view::npos) why = why.substr(0, end);
    return std::unexpected(why.empty() ? std::string("the password box cannot be shown") : std::string(why));
  }
  return std::unexpected(std::string(kPromptCancelled));
}

bool haveDisplay() { return !envText("DISPLAY").empty() || !envText("WAYLAND_DISPLAY").empty(); }

}  // namespace

std::expected<Secret, std::string> callPromptPassword(std::string_view title, std::string_view prompt,
                                                      const PromptOptions& options) {
  // One box at a time: two boxes of the same window would leave the user guessing which page asks.
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);

  std::string askpass = envText("MIRELOK_ASKPASS");
  if (askpass.empty()) askpass = options.askpass;
  if (!askpass.empty()) return askThroughAskpass(askpass, title, prompt);

  if (!haveDisplay()) return std::unexpected(std::string(kNoPromptError));
  const auto dialog =
      options.dialogProgram.empty() ? programDir() / "mirelok-password-dialog" : options.dialogProgram;
  if (!findProgram(dialog.string(), false)) {
    return std::unexpected("no askpass program to ask for a password, and the password box " + dialog.string() +
                           " is not installed");
  }
  return askThroughDialog(dialog, title, prompt);
}

}  // namespace platform
