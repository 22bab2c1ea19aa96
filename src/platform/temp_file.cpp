#include "platform/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/system_error.h"

namespace platform {

namespace {

constexpr int kAttempts = 10000;

std::uint32_t randomNumber() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator();
}

std::string failure(std::string_view what, const std::filesystem::path& path, int code) {
  return std::string(what) + " " + path.string() + ": " + systemMessage(code);
}

}  // namespace

std::expected<std::filesystem::path, std::string> createTempFile(const std::filesystem::path& folder,
                                                                 std::string_view prefix, std::string_view suffix,
                                                                 std::string_view data) {
  std::filesystem::path path;
  int fd = -1;
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    path = folder / (std::string(prefix) + std::to_string(randomNumber()) + std::string(suffix));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    auto pattern = folder / (std::string(prefix) + "*" + std::string(suffix));
    return std::unexpected(failure("open", pattern, errno));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t written = ::write(fd, data.data() + done, data.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int code = written < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(failure("write", path, code));
    }
    done += static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return std::unexpected(failure("close", path, code));
  }
  return path;
}

}  // namespace platform
