// Whether a program found in a working folder may be run: a file that another user can replace or
// rewrite would run their code under ours.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Succeeds when `program` is a regular file (after symbolic links) and neither it, the file it
// names, nor the folders they sit in can be changed by another user: each is owned by us or by
// root and has no group or other write permission. Otherwise the reason, naming the path, for a
// log line ("... is writable by other users (mode 0777)").
std::expected<void, std::string> checkProgramNotWritableByOthers(const std::filesystem::path& program);

}  // namespace platform
