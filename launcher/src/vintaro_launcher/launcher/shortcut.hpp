// Menu and desktop shortcuts of the packaged launcher: a desktop entry with
// its icon on Linux (and every other non-Windows system), a Start Menu and a
// desktop shortcut on Windows. Everything here is best effort: no operation
// ever fails or throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace vintaro_launcher::shortcut {

namespace fs = std::filesystem;

inline constexpr const char* DESKTOP_ID = "vintaro-launcher.desktop";
inline constexpr const char* ICON_NAME = "vintaro-launcher";
inline constexpr const char* WM_CLASS = "Vintarolauncher";
inline constexpr const char* LNK_NAME = "Vintaro Launcher.lnk";
// How long one external command may run before it is killed.
inline constexpr std::chrono::milliseconds RUN_LIMIT{15000};

// Creates or repairs the entries for the running executable (packaged mode
// only). External commands get `run_limit` each.
void ensure(std::chrono::milliseconds run_limit = RUN_LIMIT);
// Deletes the entries, the icon copy and the GNOME favourite.
void remove(std::chrono::milliseconds run_limit = RUN_LIMIT);

struct LinuxPaths {
  fs::path data;      // D: $XDG_DATA_HOME or ~/.local/share
  fs::path apps;      // D/applications
  fs::path entry;     // D/applications/vintaro-launcher.desktop
  fs::path icon_dir;  // D/icons
  fs::path icon;      // D/icons/vintaro-launcher.png
};

struct WinPaths {
  fs::path start_menu_dir;  // <APPDATA>/Microsoft/Windows/Start Menu/Programs/Vintaro
  fs::path start_menu;      // .../Vintaro/Vintaro Launcher.lnk
  fs::path desktop;         // <USERPROFILE>/Desktop/Vintaro Launcher.lnk
};

std::optional<fs::path> _launcher_exe();
std::optional<fs::path> _icon_src();
LinuxPaths _linux_paths();
WinPaths _win_paths();
// The pure form of _win_paths, given an environment lookup, a home directory
// and the known folders: A is APPDATA, else the roaming application-data
// folder, else the home directory's AppData/Roaming; U is USERPROFILE, else
// the profile folder, else the home directory.
WinPaths _win_paths_for(const paths::EnvLookup& env, const std::string& home,
                        const paths::KnownFolderLookup& known = {});

// Runs one external command: argument list, no shell, output captured and
// discarded by the callers, killed after `limit`.
proc::RunResult _run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

void _linux_create(const fs::path& exe, std::chrono::milliseconds run_limit = RUN_LIMIT);
void _linux_remove(std::chrono::milliseconds run_limit = RUN_LIMIT);
void _win_create(const fs::path& exe, std::chrono::milliseconds run_limit = RUN_LIMIT);
void _win_remove();
void _gnome_favorite(bool add, std::chrono::milliseconds run_limit = RUN_LIMIT);

// A value in a desktop entry's string form: backslash, line feed, tab and
// carriage return escaped as \\, \n, \t and \r.
std::string _desktop_string(const std::string& s);
// The Exec value that starts `exe` with no arguments: `%` doubled, the path
// in double quotes (with ", `, $ and \ escaped) when it holds a reserved
// character, then in string form. An ordinary path comes out unchanged.
std::string _exec_value(const std::string& exe);
// The eleven-line desktop entry. `icon` is the absolute path of the icon
// copy (a plain string value, in string form: Icon is not a command line and
// takes no quotes), or empty for the theme icon name.
std::string _desktop_entry(const std::string& exe, const std::string& icon);
// True when an existing entry already has the Exec line that starts `exe` and
// the right class; an older entry with the path unquoted is not current.
bool _entry_is_current(const std::string& text, const std::string& exe);

// A path as a PowerShell double-quoted string literal in which `$`, the
// backtick and the quote characters are escaped, so it stays literal text.
std::string _ps_string(const std::string& s);
// The PowerShell command that creates one shortcut (five statements).
std::string _ps_command(const std::string& lnk, const std::string& exe);

}  // namespace vintaro_launcher::shortcut
