#include "platform/program_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// One path: owned by us or root, and writable by its owner alone.
std::expected<void, std::string> checkOne(const std::filesystem::path& path, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return std::unexpected(std::string(what) + " " + path.string() + " belongs to another user (uid " +
                           std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(std::string(what) + " " + path.string() + " is writable by other users (mode " +
                           octalMode(st.st_mode) + ")");
  }
  return {};
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::expected<void, std::string> checkProgramNotWritableByOthers(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::unexpected(program.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(program.string() + " is not a regular file");

  std::error_code ec;
  const auto absolute = std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(program.string() + ": " + ec.message());
  const auto target = std::filesystem::canonical(absolute, ec);
  if (ec) return std::unexpected(program.string() + ": " + ec.message());

  // The folder named and, through a link, the file it leads to and that file's folder.
  if (auto ok = checkOne(folderOf(absolute), "the folder"); !ok) return ok;
  if (auto ok = checkOne(target, "the program"); !ok) return ok;
  if (target.parent_path() != absolute.parent_path()) return checkOne(folderOf(target), "the folder");
  return {};
}

}  // namespace platform
