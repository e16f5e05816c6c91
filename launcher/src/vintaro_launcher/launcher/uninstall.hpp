// The packaged launcher's removal of itself. On Windows the uninstaller that
// the launcher's installer placed beside the executable does the work; on
// every other system the launcher deletes its per-user installation.
#pragma once

#include <filesystem>
#include <vector>

namespace vintaro_launcher::uninstall {

namespace fs = std::filesystem;

inline constexpr const char* UNINSTALLER = "Uninstall.exe";

// True exactly in packaged mode.
bool can_uninstall();

// True when the removal was done (Linux) or handed to the uninstaller
// (Windows); false in development mode or when the uninstaller is missing or
// cannot be started.
bool uninstall_launcher();

// The four Linux paths, in removal order: BIN/VintaroLauncher, DATA/Vintaro,
// CONF/Vintaro, CONF/vintaro.
std::vector<fs::path> _linux_targets();
// Deletes one path: a link or file itself (never a link's target), a
// directory with everything below it, continuing past what cannot be
// deleted. Never throws.
void _remove_path(const fs::path& p);

bool _linux_removal();
bool _windows_removal();

}  // namespace vintaro_launcher::uninstall
