// Files written whole: readers see the old or the new content, never a torn one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Writes `data` to a temporary file beside `path` with the given mode, syncs it and renames it
// over `path`.
std::expected<void, std::string> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                                 unsigned mode = 0600);

std::expected<std::string, std::string> readFile(const std::filesystem::path& path);

// Creates the folder and its parents, each new one with the given mode.
std::expected<void, std::string> makeDirs(const std::filesystem::path& path, unsigned mode = 0700);

// An exclusive advisory lock on a lock file, held while the object lives.
class FileLock {
 public:
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lockFile);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
