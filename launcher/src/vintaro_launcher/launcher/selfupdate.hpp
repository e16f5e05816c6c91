// Launcher self-update: the launcher state against a release manifest, the
// self-update permission, and the download and swap of the launcher's own
// executable.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::selfupdate {

namespace fs = std::filesystem;
using release::LauncherInfo;

inline constexpr const char* TMP_PREFIX = "vintaro-launcher-";
inline constexpr const char* SCRIPT_PREFIX = "vintaro_launcher_update_";

// Number of self-update re-executions that led to the current process,
// passed from one launcher image to the next (absent or malformed: 0).
inline constexpr const char* HOPS_ENV = "VINTARO_SELFUPDATE_HOPS";
// The headless self-update stops at this count: the first swap and one retry.
inline constexpr int MAX_HOPS = 2;

// ---- policy (reads only its arguments, the configuration and the run mode)

// All of it reads the launcher section of an accepted release.

// "ok", "soft" or "hard" for `current` (default: LAUNCHER_VERSION).
std::string check(const LauncherInfo& info, const std::optional<std::string>& current = std::nullopt);
// The site where the launcher can be downloaded by hand; "" when none.
std::string site_url(const LauncherInfo& info);
bool can_self_update(const LauncherInfo& info, const config::Config& cfg);
// The key of the launcher's download for a configured platform.
std::string _dl_key(const std::string& platform);

// ---- execution

// Downloads, verifies and swaps in the launcher that the release offers.
// true: the Windows swap script has been started (the caller must end the
// process promptly). false: not permitted, or failed with the running
// launcher unchanged. On Linux a successful swap does not return.
bool try_self_update(const config::Config& cfg, const LauncherInfo& info, const net::DownloadProgress& progress = nullptr);

// The environment for the new launcher: this process's environment without
// the packaging bootstrap's reserved variables, with HOPS_ENV set to one more
// than this process's own count.
std::map<std::string, std::string> _relaunch_env();
// This process's hop count (HOPS_ENV).
int _current_hops();

// Linux: verified file over the running executable, then execve. Returns
// false on failure; does not return on success.
bool _swap_unix(const fs::path& current, const fs::path& newbin);
// Windows: writes the swap script and starts it detached through cmd.
bool _swap_windows(const fs::path& current, const fs::path& newbin);

// Pure pieces of the swaps, usable on every platform.
std::string _script_name(long pid, const std::string& uuid_hex);
// The swap script reads both paths from its environment (SWAP_NEW_ENV,
// SWAP_TARGET_ENV), which cmd holds as UTF-16: a path never passes through a
// console code page, and cmd expands nothing inside a variable's value.
inline constexpr const char* SWAP_NEW_ENV = "VINTARO_SWAP_NEW";
inline constexpr const char* SWAP_TARGET_ENV = "VINTARO_SWAP_TARGET";
std::string _swap_script();
std::map<std::string, std::string> _swap_env(const std::string& newbin, const std::string& current);
std::vector<std::string> _swap_command(const std::string& script_path);
// The argument vector of the re-executed launcher: the path, then this
// process's own arguments after the program name.
std::vector<std::string> _relaunch_argv(const fs::path& current, const std::vector<std::string>& args);

}  // namespace vintaro_launcher::selfupdate
