// The command line that starts the installed game.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::updater {

// Canonical path of the game's executable followed by launch_args. Throws
// NetError: bad_manifest without "launch", unsafe_path when the gate refuses it.
std::vector<std::string> launch_cmd(const release::Release& rel, const std::filesystem::path& install_dir);

}  // namespace vintaro_launcher::updater
