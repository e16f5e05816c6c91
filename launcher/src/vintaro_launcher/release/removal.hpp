// Game removal.
#pragma once

#include <filesystem>

namespace vintaro_launcher::updater {

// Removes every file the marker lists, the marker, and directories left empty.
// Only a failure to remove the marker reaches the caller.
void uninstall_game(const std::filesystem::path& install_dir);

}  // namespace vintaro_launcher::updater
