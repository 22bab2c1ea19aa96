// Where an A1 PFX file goes: its name, the user's folders tried in turn, the file written whole and
// readable by the user alone, and the folder shown to the user afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logger.h"

namespace certificate::a1 {

// The common name with each of  \ / : ; * ? " < > | and the space replaced by "_". Control
// characters (a NUL would cut the name short) are replaced too.
std::string removeSpecialChars(std::string_view text);

// folder + removeSpecialChars(commonName) + "_" + nanoseconds + ".pfx".
std::filesystem::path pfxFileName(const std::filesystem::path& folder, std::string_view commonName,
                                  std::int64_t nanoseconds);

// The folders tried in order: the desktop folder, the documents folder (both as the XDG user
// folders name them), the home folder, the folder of the running program.
std::vector<std::filesystem::path> candidateFolders();

// Writes the PFX into `folder` under the name above, mode 0600, through a temporary file renamed
// into place, so a failed write leaves no partial file. Logs "PFX file created in path: <file>" or
// "Error create file in path: <file>" (with the reason in the field "error"). The file written.
std::expected<std::filesystem::path, std::string> createFileOnDevice(const utils::Logger& logger,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view commonName,
                                                                     std::span<const std::uint8_t> pfx);

// The first candidate folder that takes the file, or nullopt when none does.
std::optional<std::filesystem::path> writePfx(const utils::Logger& logger,
                                              const std::vector<std::filesystem::path>& folders,
                                              std::string_view commonName, std::span<const std::uint8_t> pfx);

// Opens the folder in the desktop's file manager unless the setting /agent/showFolder is false;
// a failure is logged "Error execute pfx in user device, err: <reason>" and changes nothing else.
void showFolder(const utils::Logger& logger, const std::filesystem::path& folder);

}  // namespace certificate::a1
