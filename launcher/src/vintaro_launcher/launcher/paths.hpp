// Platform identifier and per-user directories. Every function reads the
// environment anew; none creates a directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::paths {

namespace fs = std::filesystem;

inline constexpr const char* APP_DIRNAME = "Vintaro";

// "windows", "linux" or "mac" for the system this binary was built for.
std::string detect_platform();

fs::path app_data_dir();
fs::path config_dir();
fs::path default_install_dir();
std::string game_executable_name(platform::Os os = platform::host_os());

// The user's home directory ("" when it cannot be found).
fs::path home_dir();
// A leading "~" expanded to the home directory.
fs::path expand_user(const std::string& p);

// Pure forms of the rules above, for any platform, given an environment
// lookup (nullopt = unset), a home directory and the system's known folders
// (Windows only; without a lookup none is known). On Windows a folder comes
// from its variable when set and not empty, else from the known folder,
// else from the home directory. Tests run them on Linux.
using EnvLookup = platform::EnvLookup;
using KnownFolderLookup = platform::KnownFolderLookup;
fs::path app_data_dir_for(platform::Os os, const EnvLookup& env, const std::string& home,
                          const KnownFolderLookup& known = {});
fs::path config_dir_for(platform::Os os, const EnvLookup& env, const std::string& home,
                        const KnownFolderLookup& known = {});
// Joins path pieces with the separator of the given platform.
std::string join_for(platform::Os os, std::initializer_list<std::string> parts);

// Environment lookup of this process.
std::optional<std::string> getenv_opt(const std::string& name);

}  // namespace vintaro_launcher::paths
