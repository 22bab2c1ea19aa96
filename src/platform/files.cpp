#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/system_error.h"

namespace platform {

namespace {

std::string failure(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + systemMessage(errno);
}

}  // namespace

std::expected<void, std::string> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                                 unsigned mode) {
  static std::atomic<unsigned> counter{0};
  auto temp = path;
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(failure("create", temp));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      auto err = failure("write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = failure("sync", temp);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto err = failure("rename", path);
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<std::string, std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(failure("open", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<void, std::string> makeDirs(const std::filesystem::path& path, unsigned mode) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (current.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), mode) == 0) {
      ::chmod(current.c_str(), mode);
      continue;
    }
    if (errno != EEXIST) return std::unexpected(failure("mkdir", current));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    return std::unexpected("mkdir " + path.string() + ": not a directory");
  }
  return {};
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lockFile) {
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failure("open", lockFile));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      auto err = failure("lock", lockFile);
      ::close(fd);
      return std::unexpected(err);
    }
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace platform
