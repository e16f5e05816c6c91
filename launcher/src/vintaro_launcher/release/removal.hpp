// Game removal, and the partial downloads an interrupted install leaves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::updater {

// Removes every file the marker lists, with the ".part" a download of it
// left, the marker, and directories left empty. Only a failure to remove the
// marker reaches the caller.
void uninstall_game(const std::filesystem::path& install_dir);

// The ".part" files that downloads of `release`'s files (when given) and of
// the installed ones left in install_dir: regular files only, each once.
// Paths the install directory's gate refuses are skipped; nothing else in the
// directory is looked at, so a folder the player shares with other programs
// keeps their files.
std::vector<std::filesystem::path> partial_downloads(const std::filesystem::path& install_dir,
                                                     const release::Release* release);
// What those files hold together, in bytes.
std::uint64_t partial_bytes(const std::filesystem::path& install_dir, const release::Release* release);
// Removes them, and directories they leave empty. Never throws: a file that
// cannot be removed stays.
void remove_partial_downloads(const std::filesystem::path& install_dir, const release::Release* release) noexcept;

}  // namespace vintaro_launcher::updater
