// Run mode: packaged single-file executable or development build.
//
// A packaged launcher is the development executable with a bundle of data
// files appended (see bundle.hpp). Which one is running is decided at run time
// by looking at the executable file itself, once, and never changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vintaro_launcher::runmode {

namespace fs = std::filesystem;

// True when the running executable carries a data bundle.
bool is_packaged();

// Canonical absolute path (symlinks resolved) of the running executable.
fs::path executable_path();

// Directory in which the bundled data files can be read (packaged mode only;
// absent when they could not be unpacked). Held in use for the life of the
// process: another build never removes it meanwhile.
std::optional<fs::path> bundle_resource_dir();

// The bytes of a small data file packed into this executable (the
// configuration, the version files, the icon), read from the executable
// itself when the process started, never from the unpacked directory. Packaged
// mode only; nullopt when the bundle has no such file or could not be read.
std::optional<std::string> packed_file(const std::string& name);

// Why the bundle of a packaged launcher could not be read, or nullopt when it
// was (and always in development mode). A bundle that was read but could not
// be unpacked is no failure here: what trust depends on is held in memory.
std::optional<std::string> bundle_failure();

// The launcher's module directory and project root (two levels above it),
// known from the source location at build time.
fs::path module_dir();
fs::path launcher_root();
// Makes `root` the project root (and root/src/vintaro_launcher the module
// directory) for the rest of the process: a build tool that works on a tree
// other than the one it was compiled from, or whose build carries no usable
// source location (a reproducible build), is told where the tree is.
void use_launcher_root(const fs::path& root);

// Environment variable prefixes reserved for the packaged bootstrap. A
// launcher that is re-executed after a self-update must not inherit them.
inline const std::vector<std::string>& reserved_env_prefixes() {
  static const std::vector<std::string> prefixes{"VINTARO_BUNDLE_", "VINTARO_BOOT_"};
  return prefixes;
}

// Test hook: pretend to be packaged with the given resource directory and
// bundle failure (or reset to detection from the executable with std::nullopt).
// The packed files are then those in the resource directory, read anew on
// every packed_file() call.
void override_for_tests(std::optional<bool> packaged, std::optional<fs::path> resource_dir = std::nullopt,
                        std::optional<std::string> bundle_failure = std::nullopt);
// Test hook: use another module directory (the project root follows it), or
// the build-time one again with std::nullopt.
void override_module_dir_for_tests(std::optional<fs::path> dir);

}  // namespace vintaro_launcher::runmode
