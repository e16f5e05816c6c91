#include "vintaro_launcher/launcher/shortcut.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"

namespace vintaro_launcher::shortcut {

namespace {

std::atomic<long long> g_run_limit_ms{RUN_LIMIT.count()};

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
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim_ws(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_ws(s[a])) ++a;
  while (b > a && is_ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Reads one GVariant string literal starting at s[i] (a quote); advances i.
std::optional<std::string> parse_gv_string(const std::string& s, std::size_t& i) {
  const char quote = s[i++];
  std::string out;
  while (i < s.size()) {
    char c = s[i++];
    if (c == quote) return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'u':
      case 'U': {
        std::size_t digits = e == 'u' ? 4 : 8;
        if (i + digits > s.size()) return std::nullopt;
        unsigned cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          char h = s[i + k];
          unsigned v;
          if (h >= '0' && h <= '9') v = static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') v = static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') v = static_cast<unsigned>(h - 'A' + 10);
          else return std::nullopt;
          cp = cp * 16 + v;
        }
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
        i += digits;
        append_utf8(out, cp);
        break;
      }
      default:
        out.push_back(e);  // \\ \' \" and any other escaped character stand for themselves
    }
  }
  return std::nullopt;  // unterminated
}

std::string quote_gv(const std::string& s) {
  const char quote = s.find('\'') != std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back(quote);
  return out;
}

bool write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// ---------------------------------------------------------------- pure texts

std::string _desktop_entry(const std::string& exe, const std::string& icon) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Vintaro Launcher\n";
  out += "GenericName=Launcher do Vintaro\n";
  out += "Comment=Abre, atualiza e inicia o Vintaro\n";
  out += "Exec=" + exe + "\n";
  out += "Icon=" + (icon.empty() ? std::string(ICON_NAME) : icon) + "\n";
  out += "Terminal=false\n";
  out += "Categories=Game;\n";
  out += "StartupNotify=true\n";
  out += std::string("StartupWMClass=") + WM_CLASS + "\n";
  return out;
}

bool _entry_is_current(const std::string& text, const std::string& exe) {
  std::string t = drop_invalid_utf8(text);
  return t.find(drop_invalid_utf8("Exec=" + exe + "\n")) != std::string::npos &&
         t.find(std::string("StartupWMClass=") + WM_CLASS + "\n") != std::string::npos;
}

std::optional<std::vector<std::string>> _parse_strv(const std::string& text) {
  std::string s = trim_ws(text);
  // "gsettings get" prints an empty array with its type annotation, "@as []".
  // Only that leading annotation is dropped; string contents stay untouched.
  if (s.rfind("@as", 0) == 0) s = trim_ws(s.substr(3));
  if (s.empty()) s = "[]";
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && is_ws(s[i])) ++i;
  };
  if (s[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string> items;
  skip();
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip();
      if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return std::nullopt;
      auto item = parse_gv_string(s, i);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  if (i != s.size()) return std::nullopt;
  return items;
}

std::string _format_strv(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += quote_gv(items[k]);
  }
  return out + "]";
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
  p.apps = p.data / "applications";
  p.entry = p.apps / DESKTOP_ID;
  p.icon_dir = p.data / "icons";
  p.icon = p.icon_dir / (std::string(ICON_NAME) + ".png");
  return p;
}

WinPaths _win_paths() {
  WinPaths p;
  fs::path appdata, profile;
  if (auto a = nonempty_env("APPDATA")) appdata = *a;
  else appdata = paths::home_dir() / "AppData" / "Roaming";
  if (auto u = nonempty_env("USERPROFILE")) profile = *u;
  else profile = paths::home_dir();
  p.start_menu_dir = appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Vintaro";
  p.start_menu = p.start_menu_dir / LNK_NAME;
  p.desktop = profile / "Desktop" / LNK_NAME;
  return p;
}

// ---------------------------------------------------------------- commands

proc::RunResult _run(const std::vector<std::string>& argv) {
  try {
    return proc::run_capture(argv, std::chrono::milliseconds(g_run_limit_ms.load()));
  } catch (const std::exception&) {
    return {};
  }
}

void _set_run_limit(std::chrono::milliseconds limit) { g_run_limit_ms = limit.count(); }

// ---------------------------------------------------------------- Linux

void _linux_create(const fs::path& exe) {
  const LinuxPaths p = _linux_paths();
  const std::string exe_s = exe.string();
  std::error_code ec;
  if (fs::is_regular_file(p.entry, ec)) {
    if (auto text = files::try_read(p.entry); text && _entry_is_current(*text, exe_s)) return;
  }
  fs::create_directories(p.apps, ec);
  if (ec) return;
  std::string icon;
  if (auto src = _icon_src()) {
    fs::create_directories(p.icon_dir, ec);
    if (ec) return;
    fs::copy_file(*src, p.icon, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    icon = p.icon.string();
  }
  if (!write_file(p.entry, _desktop_entry(exe_s, icon))) return;
  fs::permissions(p.entry,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace, ec);
  if (ec) return;
  _run({"update-desktop-database", p.apps.string()});
}

void _gnome_favorite(bool add) {
  auto got = _run({"gsettings", "get", "org.gnome.shell", "favorite-apps"});
  if (!got.started || got.timed_out || got.exit_code != 0) return;
  auto list = _parse_strv(got.out);
  if (!list) return;
  std::vector<std::string> next;
  bool present = false;
  for (auto& item : *list) {
    if (item == DESKTOP_ID) present = true;
    else next.push_back(item);
  }
  if (add) {
    if (present) return;
    next = *list;
    next.emplace_back(DESKTOP_ID);
  } else if (!present) {
    return;
  }
  _run({"gsettings", "set", "org.gnome.shell", "favorite-apps", _format_strv(next)});
}

void _linux_remove() {
  _gnome_favorite(false);
  const LinuxPaths p = _linux_paths();
  std::error_code ec;
  fs::remove(p.entry, ec);
  if (ec) return;
  fs::remove(p.icon, ec);
  if (ec) return;
  _run({"update-desktop-database", p.apps.string()});
}

// ---------------------------------------------------------------- Windows

void _win_create(const fs::path& exe) {
  const WinPaths p = _win_paths();
  fs::path native_exe = exe;
  const std::string exe_s = native_exe.make_preferred().string();
  for (const fs::path& lnk : {p.start_menu, p.desktop}) {
    std::error_code ec;
    if (fs::exists(lnk, ec)) continue;
    fs::create_directories(lnk.parent_path(), ec);
    if (ec) return;
    fs::path native = lnk;
    native.make_preferred();
    _run({"powershell", "-NoProfile", "-NonInteractive", "-Command", _ps_command(native.string(), exe_s)});
  }
}

void _win_remove() {
  const WinPaths p = _win_paths();
  std::error_code ec;
  fs::remove(p.start_menu, ec);
  if (ec) return;
  fs::remove(p.desktop, ec);
  if (ec) return;
  if (fs::is_directory(p.start_menu_dir, ec) && fs::is_empty(p.start_menu_dir, ec) && !ec)
    fs::remove(p.start_menu_dir, ec);
}

// ---------------------------------------------------------------- public

void ensure() {
  try {
    auto exe = _launcher_exe();
    if (!exe) return;
    if (platform::is_windows()) _win_create(*exe);
    else _linux_create(*exe);
  } catch (const std::exception&) {
    // best effort
  }
}

void remove() {
  try {
    if (platform::is_windows()) _win_remove();
    else _linux_remove();
  } catch (const std::exception&) {
    // best effort
  }
}

}  // namespace vintaro_launcher::shortcut
