/*
 * Finds the launcher's per-user directories and the game executable's name from the environment,
 * the home directory and, on Windows, the system's known folders. Each unsuffixed function passes
 * the host platform, this process's environment, its home and the known-folder lookup into a pure
 * "_for" form, so tests can apply Windows rules on any system. join_for builds each path as text
 * with the target platform's separator; only the Windows branches convert that text through
 * path_from_utf8.
 */
#include "vintaro_launcher/launcher/paths.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::paths {

std::optional<std::string> getenv_opt(const std::string& name) { return platform::getenv_utf8(name); }

namespace {

// Lower-cases ASCII through unsigned char, so bytes above 0x7f never reach tolower as negative
// values; "Vintaro" becomes "vintaro".
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of a variable that is set and not empty.
std::optional<std::string> nonempty(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

std::string detect_platform() { return platform::os_name(platform::host_os()); }

fs::path home_dir() { return platform::home_dir(); }

fs::path expand_user(const std::string& p) {
  // Text that does not start with "~" passes through unchanged.
  if (p.empty() || p[0] != '~') return platform::path_from_utf8(p);
  // Only "~" and "~/..." (or "~\..."): another user's home is not looked up.
  if (p.size() > 1 && p[1] != '/' && p[1] != '\\') return platform::path_from_utf8(p);
  fs::path home = home_dir();
  // With no known home, the "~" stays as written rather than becoming a relative path.
  if (home.empty()) return platform::path_from_utf8(p);
  // "~" alone, or "~/" with nothing after it, is the home itself; otherwise the first two
  // characters are dropped, so "~/saves" becomes home / "saves".
  if (p.size() <= 2) return home;
  return home / platform::path_from_utf8(p.substr(2));
}

std::string join_for(platform::Os os, std::initializer_list<std::string> parts) {
  const char sep = os == platform::Os::windows ? '\\' : '/';
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    // Empty parts are skipped, and a separator is added only when the text so far does not already
    // end in "/" or the platform separator: {"/home/u/", "x"} gives "/home/u/x".
    if (!out.empty() && out.back() != '/' && out.back() != sep) out.push_back(sep);
    out += part;
  }
  return out;
}

fs::path app_data_dir_for(platform::Os os, const EnvLookup& env, const std::string& home,
                          const KnownFolderLookup& known) {
  // On Windows the folder keeps its capitalised name; elsewhere it is lower-cased.
  if (os == platform::Os::windows) {
    std::string base = platform::user_folder(env, "LOCALAPPDATA", known, platform::KnownFolder::local_app_data)
                           .value_or(join_for(os, {home, "AppData", "Local"}));
    return platform::path_from_utf8(join_for(os, {base, APP_DIRNAME}));
  }
  if (os == platform::Os::mac) return join_for(os, {home, "Library", "Application Support", APP_DIRNAME});
  // An empty XDG_DATA_HOME counts as unset: with home "/home/u" the result is
  // "/home/u/.local/share/vintaro".
  std::string base = nonempty(env, "XDG_DATA_HOME").value_or(join_for(os, {home, ".local", "share"}));
  return join_for(os, {base, lower(APP_DIRNAME)});
}

fs::path config_dir_for(platform::Os os, const EnvLookup& env, const std::string& home,
                        const KnownFolderLookup& known) {
  if (os == platform::Os::windows) {
    std::string base = platform::user_folder(env, "APPDATA", known, platform::KnownFolder::roaming_app_data)
                           .value_or(join_for(os, {home, "AppData", "Roaming"}));
    return platform::path_from_utf8(join_for(os, {base, APP_DIRNAME}));
  }
  // Every platform except Windows, macOS included, follows the XDG rule here.
  std::string base = nonempty(env, "XDG_CONFIG_HOME").value_or(join_for(os, {home, ".config"}));
  return join_for(os, {base, lower(APP_DIRNAME)});
}

fs::path app_data_dir() {
  return app_data_dir_for(platform::host_os(), getenv_opt, platform::path_to_utf8(home_dir()), platform::known_folder);
}

fs::path config_dir() {
  return config_dir_for(platform::host_os(), getenv_opt, platform::path_to_utf8(home_dir()), platform::known_folder);
}

fs::path default_install_dir() { return app_data_dir() / "game"; }

std::string game_executable_name(platform::Os os) { return os == platform::Os::windows ? "vintaro.exe" : "vintaro"; }

}  // namespace vintaro_launcher::paths
