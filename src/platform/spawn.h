// The one place that starts a child process; runProcess, startDetached and Child build on it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace platform::detail {

// Where one of the child's standard streams goes: the parent's own (inherit), /dev/null, a
// descriptor of the parent's (dup'ed onto it), or a file created or truncated with mode 0600.
struct StreamTarget {
  enum class Kind { Inherit, Null, Descriptor, File } kind = Kind::Inherit;
  int fd = -1;
  std::filesystem::path file;

  static StreamTarget inherit() { return {}; }
  static StreamTarget null() { return {Kind::Null, -1, {}}; }
  static StreamTarget descriptor(int fd) { return {Kind::Descriptor, fd, {}}; }
  static StreamTarget toFile(std::filesystem::path file) { return {Kind::File, -1, std::move(file)}; }
};

struct ChildStreams {
  StreamTarget in = StreamTarget::null();
  StreamTarget out;
  StreamTarget err;
};

// Starts processSpec.program (found by findProgram) with its arguments as separate words, the parent's
// environment plus processSpec.extraEnv, processSpec.workingDir, SIGPIPE at its default and no signal blocked.
// Returns the child's pid.
std::expected<int, std::string> spawnChild(const ProcessSpec& processSpec, const ChildStreams& streams);

// The exit status of a waitpid status: the exit code, or 128 + the signal number.
int exitStatusOf(int waitStatus);

}  // namespace platform::detail
