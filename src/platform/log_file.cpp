#include "platform/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

struct Opened {
  int fd = -1;
  std::uint64_t size = 0;
};

std::expected<Opened, std::string> openAppend(const std::filesystem::path& path, unsigned mode, bool noFollow) {
  const int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("stat " + path.string() + ": " + why);
  }
  // A file left by an older version may be readable by everyone; it holds the machine's address.
  const mode_t wanted = st.st_mode & static_cast<mode_t>(mode) & 07777;
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != wanted) (void)::fchmod(fd, wanted);
  return Opened{fd, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::filesystem::path RotatingLogFile::rotatedName(const std::filesystem::path& path) {
  return std::filesystem::path(path.string() + ".1");
}

std::expected<RotatingLogFile, std::string> RotatingLogFile::open(const std::filesystem::path& path, unsigned mode,
                                                                  std::uint64_t maxBytes, bool noFollow) {
  auto opened = openAppend(path, mode, noFollow);
  if (!opened) return std::unexpected(opened.error());
  return RotatingLogFile(path, opened->fd, mode, maxBytes, opened->size, noFollow);
}

RotatingLogFile::RotatingLogFile(RotatingLogFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), mode_(other.mode_), maxBytes_(other.maxBytes_),
      size_(other.size_), noFollow_(other.noFollow_) {
  other.fd_ = -1;
}

RotatingLogFile& RotatingLogFile::operator=(RotatingLogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    mode_ = other.mode_;
    maxBytes_ = other.maxBytes_;
    size_ = other.size_;
    noFollow_ = other.noFollow_;
    other.fd_ = -1;
  }
  return *this;
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLogFile::rotate() {
  if (::rename(path_.c_str(), rotatedName(path_).c_str()) != 0) return;
  auto fresh = openAppend(path_, mode_, noFollow_);
  if (!fresh) return;  // the old descriptor still writes to the moved file: nothing is lost
  ::close(fd_);
  fd_ = fresh->fd;
  size_ = fresh->size;
}

std::expected<void, std::string> RotatingLogFile::append(std::string_view data) {
  if (maxBytes_ > 0 && size_ > 0 && size_ + data.size() > maxBytes_) rotate();
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace platform
