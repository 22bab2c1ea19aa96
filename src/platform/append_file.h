// A file opened for appending whole records (log lines): each append is one write at the end of
// the file, so lines from several writers never tear.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class AppendFile {
 public:
  // Opens `path` for reading and writing, appending; creates it with `mode` (less the umask).
  static std::expected<AppendFile, std::string> open(const std::filesystem::path& path, unsigned mode = 0666);
  AppendFile(AppendFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends `data` with one write (retried on a short write); the system's message on failure.
  std::expected<void, std::string> append(std::string_view data);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
