// Well-known folders of the user and of the running program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

std::filesystem::path homeDir();        // the user database entry, else $HOME
std::filesystem::path desktopDir();     // XDG user directory DESKTOP, else ~/Desktop
std::filesystem::path documentsDir();   // XDG user directory DOCUMENTS, else ~/Documents
std::filesystem::path configHome();     // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path dataHome();       // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path tempDir();        // $TMPDIR, else /tmp
std::filesystem::path programDir();     // folder of the running executable

// Shows a folder in the desktop's file manager, started without waiting and without a shell:
// the program named by $MIRELOK_FOLDER_OPENER when set (tests record the call with it), else
// xdg-open, else gio open, each given the folder as its one argument. Fails only when no such
// program can be started.
std::expected<void, std::string> openFolder(const std::filesystem::path& folder);

}  // namespace platform
