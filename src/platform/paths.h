// Well-known folders of the user and of the running program.
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path homeDir();        // the user database entry, else $HOME
std::filesystem::path desktopDir();     // XDG user directory DESKTOP, else ~/Desktop
std::filesystem::path documentsDir();   // XDG user directory DOCUMENTS, else ~/Documents
std::filesystem::path configHome();     // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path dataHome();       // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path tempDir();        // $TMPDIR, else /tmp
std::filesystem::path programDir();     // folder of the running executable

// Shows a folder in the desktop's file manager; not waited for.
void openFolder(const std::filesystem::path& folder);

}  // namespace platform
