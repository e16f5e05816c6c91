/*
 * Creates and removes the launcher's desktop integration. On Linux it writes a desktop entry and a
 * copy of the icon under the XDG data directory, refreshes the menu cache, and edits the GNOME
 * favourites through gsettings. On Windows it creates Start Menu and desktop shortcuts by running
 * PowerShell. Pure text builders produce the entry line and the PowerShell command, and path
 * helpers choose where files go. Every external command goes through _run, and ensure() and
 * remove() catch all exceptions. ensure() does nothing in development mode, because
 * _launcher_exe() then has no executable to point at.
 */
#include "vintaro_launcher/launcher/shortcut.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/launcher/gvariant.hpp"
#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::shortcut {

namespace {

// An empty variable counts as unset, so XDG_DATA_HOME="" falls back to ~/.local/share.
std::optional<std::string> nonempty_env(const std::string& name) {
  auto v = paths::getenv_opt(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// The text with every byte that is not part of valid UTF-8 dropped.
std::string drop_invalid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = textutil::utf8_sequence(s, i);
    // A zero length means the byte at i starts no valid sequence. Only that one byte is skipped,
    // so the scan picks up again at the very next byte.
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

// The file is truncated first, so a failed write can leave it partly written. The result is false
// if either the open or the close fails.
bool write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// ---------------------------------------------------------------- pure texts

std::string _desktop_string(const std::string& s) {
  // Only these four characters change, and every other byte passes through. For example, a\b
  // becomes a\\b.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string _exec_value(const std::string& exe) {
  // Read back in the other order: string escapes undone first, then the
  // quoting, then the field codes. So `%` is doubled, the path quoted when it
  // holds a reserved character, and the string escapes applied last.
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  // Field codes come first. For example, /opt/100%/x becomes /opt/100%%/x, which holds no reserved
  // character and so stays unquoted.
  std::string arg;
  for (char c : exe) {
    if (c == '%') arg += "%%";
    else arg.push_back(c);
  }
  if (arg.find_first_of(reserved) != std::string::npos) {
    std::string quoted = "\"";
    for (char c : arg) {
      // Inside double quotes, only these four characters need a backslash.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
    arg = std::move(quoted);
  }
  // Runs last, so the backslashes added while quoting are doubled. For example, /x$y becomes
  // "/x\$y", which becomes "/x\\$y".
  return _desktop_string(arg);
}

std::string _desktop_entry(const std::string& exe, const std::string& icon) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Vintaro Launcher\n";
  out += "GenericName=Launcher do Vintaro\n";
  out += "Comment=Abre, atualiza e inicia o Vintaro\n";
  out += "Exec=" + _exec_value(exe) + "\n";
  out += "Icon=" + (icon.empty() ? std::string(ICON_NAME) : _desktop_string(icon)) + "\n";
  out += "Terminal=false\n";
  out += "Categories=Game;\n";
  out += "StartupNotify=true\n";
  out += std::string("StartupWMClass=") + WM_CLASS + "\n";
  return out;
}

bool _entry_is_current(const std::string& text, const std::string& exe) {
  // Both texts are filtered the same way, so a path with invalid bytes still matches its own Exec
  // line. Only the Exec and StartupWMClass lines are compared; a change to any other line does not
  // count.
  std::string t = drop_invalid_utf8(text);
  return t.find(drop_invalid_utf8("Exec=" + _exec_value(exe) + "\n")) != std::string::npos &&
         t.find(std::string("StartupWMClass=") + WM_CLASS + "\n") != std::string::npos;
}

std::string _ps_string(const std::string& s) {
  // PowerShell expands `$` and the backtick inside double-quoted strings and
  // also ends them at the typographic double quotes; escaping each with a
  // backtick keeps the path literal. Ordinary paths come out unchanged.
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '$' || c == '`' || c == '"') {
      out.push_back('`');
      out.push_back(c);
      continue;
    }
    // U+201C, U+201D, U+201E (E2 80 9C..9E)
    if (static_cast<unsigned char>(c) == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char t = static_cast<unsigned char>(s[i + 2]);
      if (t >= 0x9c && t <= 0x9e) {
        out.push_back('`');
        out.append(s, i, 3);
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string _ps_command(const std::string& lnk, const std::string& exe) {
  // The ",0" suffix selects the first icon inside the executable. The whole suffixed string is
  // escaped as one literal.
  std::string icon = exe + ",0";
  return "$w=New-Object -ComObject WScript.Shell; "
         "$s=$w.CreateShortcut(" + _ps_string(lnk) + "); "
         "$s.TargetPath=" + _ps_string(exe) + "; "
         "$s.IconLocation=" + _ps_string(icon) + "; "
         "$s.Save()";
}

// ---------------------------------------------------------------- paths

std::optional<fs::path> _launcher_exe() {
  if (!runmode::is_packaged()) return std::nullopt;
  return runmode::executable_path();
}

std::optional<fs::path> _icon_src() {
  std::vector<fs::path> candidates;
  // The unpacked bundle is tried first, then the source tree. The first regular file found wins;
  // with neither, the entry falls back to the theme icon name.
  if (auto res = runmode::bundle_resource_dir()) candidates.push_back(*res / "icon.png");
  candidates.push_back(runmode::launcher_root() / "assets" / "icon.png");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

LinuxPaths _linux_paths() {
  LinuxPaths p;
  if (auto d = nonempty_env("XDG_DATA_HOME")) p.data = *d;
  else p.data = paths::home_dir() / ".local" / "share";
  // Every other path is derived from data, so changing XDG_DATA_HOME moves all of them together.
  p.apps = p.data / "applications";
  p.entry = p.apps / DESKTOP_ID;
  p.icon_dir = p.data / "icons";
  p.icon = p.icon_dir / (std::string(ICON_NAME) + ".png");
  return p;
}

WinPaths _win_paths_for(const paths::EnvLookup& env, const std::string& home, const paths::KnownFolderLookup& known) {
  WinPaths p;
  const fs::path home_path = platform::path_from_utf8(home);
  const auto a = platform::user_folder(env, "APPDATA", known, platform::KnownFolder::roaming_app_data);
  const auto u = platform::user_folder(env, "USERPROFILE", known, platform::KnownFolder::profile);
  // A folder that neither lookup finds falls back to a path built from the home directory.
  const fs::path appdata = a ? platform::path_from_utf8(*a) : home_path / "AppData" / "Roaming";
  const fs::path profile = u ? platform::path_from_utf8(*u) : home_path;
  p.start_menu_dir = appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Vintaro";
  p.start_menu = p.start_menu_dir / LNK_NAME;
  p.desktop = profile / "Desktop" / LNK_NAME;
  return p;
}

WinPaths _win_paths() {
  return _win_paths_for(paths::getenv_opt, platform::path_to_utf8(paths::home_dir()), platform::known_folder);
}

// ---------------------------------------------------------------- commands

proc::RunResult _run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  try {
    return proc::run_capture(argv, limit);
  } catch (const std::exception&) {
    // The default result has started false, and every caller checks that before using it.
    return {};  // a command that cannot start counts as one that failed; callers give up quietly
  }
}

// ---------------------------------------------------------------- Linux

void _linux_create(const fs::path& exe, std::chrono::milliseconds run_limit) {
  const LinuxPaths p = _linux_paths();
  const std::string exe_s = platform::path_to_utf8(exe);
  std::error_code ec;
  // The entry is rewritten only when it is missing, unreadable or not current. Returning early
  // also leaves the icon copy untouched.
  if (fs::is_regular_file(p.entry, ec)) {
    if (auto text = files::try_read(p.entry); text && _entry_is_current(*text, exe_s)) return;
  }
  fs::create_directories(p.apps, ec);
  // Any directory or copy failure stops the function before the entry is written, so no entry ever
  // names an icon that failed to copy.
  if (ec) return;
  std::string icon;
  if (auto src = _icon_src()) {
    fs::create_directories(p.icon_dir, ec);
    if (ec) return;
    fs::copy_file(*src, p.icon, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    icon = platform::path_to_utf8(p.icon);
  }
  if (!write_file(p.entry, _desktop_entry(exe_s, icon))) return;
  // Sets mode 0644, replacing whatever mode the file was created with.
  fs::permissions(p.entry,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace, ec);
  if (ec) return;
  // Refreshes the applications cache. The command's result is ignored.
  _run({"update-desktop-database", platform::path_to_utf8(p.apps)}, run_limit);
}

void _gnome_favorite(bool add, std::chrono::milliseconds run_limit) {
  auto got = _run({"gsettings", "get", "org.gnome.shell", "favorite-apps"}, run_limit);
  // If reading the list fails in any way, the favourites are left as they were.
  if (!got.started || got.timed_out || got.exit_code != 0) return;
  auto list = gvariant::parse_strv(got.out);
  if (!list) return;
  std::vector<std::string> next;
  bool present = false;
  // next collects the list without this launcher's id, dropping every copy of it. For example,
  // removing from ['a.desktop', 'vintaro-launcher.desktop'] leaves ['a.desktop'].
  for (auto& item : *list) {
    if (item == DESKTOP_ID) present = true;
    else next.push_back(item);
  }
  if (add) {
    if (present) return;
    // When adding, the full original list is kept in its order and the id goes at the end.
    next = *list;
    next.emplace_back(DESKTOP_ID);
  } else if (!present) {
    return;
  }
  _run({"gsettings", "set", "org.gnome.shell", "favorite-apps", gvariant::format_strv(next)}, run_limit);
}

void _linux_remove(std::chrono::milliseconds run_limit) {
  // The favourite is dropped before its entry file is deleted.
  _gnome_favorite(false, run_limit);
  const LinuxPaths p = _linux_paths();
  std::error_code ec;
  // Removing a file that does not exist sets no error. Only a real failure stops the later steps.
  fs::remove(p.entry, ec);
  if (ec) return;
  fs::remove(p.icon, ec);
  if (ec) return;
  _run({"update-desktop-database", platform::path_to_utf8(p.apps)}, run_limit);
}

// ---------------------------------------------------------------- Windows

void _win_create(const fs::path& exe, std::chrono::milliseconds run_limit) {
  const WinPaths p = _win_paths();
  fs::path native_exe = exe;
  // make_preferred switches the path to native separators before it is written into the PowerShell
  // command.
  const std::string exe_s = platform::path_to_utf8(native_exe.make_preferred());
  for (const fs::path& lnk : {p.start_menu, p.desktop}) {
    std::error_code ec;
    // An existing shortcut is never rewritten, whatever it points to. Only a missing one is
    // created.
    if (fs::exists(lnk, ec)) continue;
    fs::create_directories(lnk.parent_path(), ec);
    if (ec) return;
    fs::path native = lnk;
    native.make_preferred();
    // The system's own PowerShell, never one found on the search path.
    const std::string powershell = platform::is_windows()
                                       ? platform::system_program("WindowsPowerShell\\v1.0\\powershell.exe")
                                       : "powershell";
    // The result is ignored: a shortcut that fails now is tried again on the next ensure(),
    // because its file is still missing.
    _run({powershell, "-NoProfile", "-NonInteractive", "-Command", _ps_command(platform::path_to_utf8(native), exe_s)},
         run_limit);
  }
}

void _win_remove() {
  const WinPaths p = _win_paths();
  std::error_code ec;
  fs::remove(p.start_menu, ec);
  if (ec) return;
  fs::remove(p.desktop, ec);
  if (ec) return;
  // The Vintaro folder is removed only when it is empty. ec is checked again because is_empty
  // reports its own errors through ec.
  if (fs::is_directory(p.start_menu_dir, ec) && fs::is_empty(p.start_menu_dir, ec) && !ec)
    fs::remove(p.start_menu_dir, ec);
}

// ---------------------------------------------------------------- public

void ensure(std::chrono::milliseconds run_limit) {
  try {
    auto exe = _launcher_exe();
    // Development mode creates nothing.
    if (!exe) return;
    if (platform::is_windows()) _win_create(*exe, run_limit);
    else _linux_create(*exe, run_limit);
  } catch (const std::exception&) {
    // Desktop integration is best effort: the launcher works without its entries.
  }
}

void remove(std::chrono::milliseconds run_limit) {
  try {
    // remove() does not check the run mode: it deletes entries in either mode.
    if (platform::is_windows()) _win_remove();
    else _linux_remove(run_limit);
  } catch (const std::exception&) {
    // Best effort, like ensure(): whatever is left does no harm.
  }
}

}  // namespace vintaro_launcher::shortcut
