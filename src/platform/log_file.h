// A log file appended line by line that stays within a size: once the next line would pass the
// limit, the file is moved aside to "<name>.1" (replacing the older one) and a new one begun.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class RotatingLogFile {
 public:
  // Opens `path` for appending, created with `mode` (less the umask). An existing file we own
  // loses any permission bit that `mode` does not hold. `maxBytes` 0: the file is never rotated.
  // `noFollow`: a symbolic link in place of the file is refused (ELOOP) instead of followed, so a
  // log in a folder others can write cannot be pointed at another of the user's files.
  static std::expected<RotatingLogFile, std::string> open(const std::filesystem::path& path, unsigned mode,
                                                          std::uint64_t maxBytes, bool noFollow = false);
  RotatingLogFile(RotatingLogFile&& other) noexcept;
  RotatingLogFile& operator=(RotatingLogFile&& other) noexcept;
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;
  ~RotatingLogFile();

  // Appends `data` with one write (retried on a short write). Not thread-safe: callers serialise.
  // A rotation that fails leaves the lines going to the current file.
  std::expected<void, std::string> append(std::string_view data);

  static std::filesystem::path rotatedName(const std::filesystem::path& path);

 private:
  RotatingLogFile(std::filesystem::path path, int fd, unsigned mode, std::uint64_t maxBytes, std::uint64_t size,
                  bool noFollow)
      : path_(std::move(path)), fd_(fd), mode_(mode), maxBytes_(maxBytes), size_(size), noFollow_(noFollow) {}
  void rotate();

  std::filesystem::path path_;
  int fd_ = -1;
  unsigned mode_ = 0600;
  std::uint64_t maxBytes_ = 0;
  std::uint64_t size_ = 0;
  bool noFollow_ = false;
};

}  // namespace platform
