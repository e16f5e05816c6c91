// Where the per-user folders come from on Windows: the environment variable
// when it is set and not empty, else the folder the system reports, else a
// guess from the home directory. The rules run anywhere with stand-in
// lookups; under Wine the real known-folder API is checked as well.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/failure_log.hpp"
#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/launcher/prefs.hpp"
#include "vintaro_launcher/launcher/shortcut.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace paths = vintaro_launcher::paths;
namespace platform = vintaro_launcher::platform;
namespace prefs = vintaro_launcher::prefs;
namespace sc = vintaro_launcher::shortcut;
namespace flog = vintaro_launcher::failure_log;
using platform::KnownFolder;
using platform::Os;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;
using Known = std::map<KnownFolder, std::string>;

paths::EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

paths::KnownFolderLookup lookup(const Known& known) {
  return [known](KnownFolder f) -> std::optional<std::string> {
    auto it = known.find(f);
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
}

// Where a case expects one folder to come from.
enum class From { env, known, home };

TEST(UserFolders, VariableThenKnownFolderThenHomeOnWindows) {
  const std::string home = "C:\\H";
  const Env all_set{{"LOCALAPPDATA", "C:\\Env\\Local"}, {"APPDATA", "C:\\Env\\Roaming ç"},
                    {"USERPROFILE", "C:\\Env\\Profile"}};
  const Env all_empty{{"LOCALAPPDATA", ""}, {"APPDATA", ""}, {"USERPROFILE", ""}};
  const Known all_known{{KnownFolder::local_app_data, "D:\\Known\\Local"},
                        {KnownFolder::roaming_app_data, "D:\\Known\\Dados Móveis"},
                        {KnownFolder::profile, "D:\\Known\\João Silva"}};
  const Known all_blank{{KnownFolder::local_app_data, ""}, {KnownFolder::roaming_app_data, ""}, {KnownFolder::profile, ""}};
  struct Case {
    const char* name;
    Env env;
    std::optional<Known> known;  // nullopt: no lookup at all
    From local, roaming, profile;
  };
  const std::vector<Case> cases{
      {"variables set win over known folders", all_set, all_known, From::env, From::env, From::env},
      {"empty variables: known folders", all_empty, all_known, From::known, From::known, From::known},
      {"unset variables: known folders", {}, all_known, From::known, From::known, From::known},
      {"unset variables, no known folder", {}, Known{}, From::home, From::home, From::home},
      {"empty variables, known folders answer nothing", all_empty, all_blank, From::home, From::home, From::home},
      {"no known-folder lookup", {}, std::nullopt, From::home, From::home, From::home},
      {"each folder on its own",
       {{"LOCALAPPDATA", "C:\\Env\\Local"}, {"APPDATA", ""}},
       Known{{KnownFolder::roaming_app_data, "D:\\Known\\Dados Móveis"}},
       From::env, From::known, From::home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env["HOMEDRIVE"] = "E:";
    env["HOMEPATH"] = "\\Users\\ana";
    const auto e = lookup(env);
    const paths::KnownFolderLookup k = c.known ? lookup(*c.known) : paths::KnownFolderLookup{};
    auto pick = [&](From from, const char* var, KnownFolder f) {
      return from == From::env ? all_set.at(var) : all_known.at(f);
    };

    const std::string local = c.local == From::home ? home + "\\AppData\\Local"
                                                    : pick(c.local, "LOCALAPPDATA", KnownFolder::local_app_data);
    EXPECT_EQ(paths::app_data_dir_for(Os::windows, e, home, k), platform::path_from_utf8(local + "\\Vintaro"));
    EXPECT_EQ(flog::log_path_for(Os::windows, e, home, k),
              platform::path_from_utf8(local + "\\Vintaro\\launcher.log"));

    // The directories are joined as text, the files below them as paths.
    const std::string roaming_text = c.roaming == From::home
                                         ? home + "\\AppData\\Roaming"
                                         : pick(c.roaming, "APPDATA", KnownFolder::roaming_app_data);
    const fs::path roaming = c.roaming == From::home ? fs::path(home) / "AppData" / "Roaming"
                                                     : platform::path_from_utf8(roaming_text);
    EXPECT_EQ(paths::config_dir_for(Os::windows, e, home, k), platform::path_from_utf8(roaming_text + "\\Vintaro"));
    EXPECT_EQ(prefs::_game_prefs_path_for(Os::windows, e, home, k), roaming / "Game" / "prefs.toml");
    const sc::WinPaths w = sc::_win_paths_for(e, home, k);
    EXPECT_EQ(w.start_menu_dir, roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Vintaro");

    const std::string profile = pick(c.profile, "USERPROFILE", KnownFolder::profile);
    EXPECT_EQ(w.desktop, (c.profile == From::home ? fs::path(home) : platform::path_from_utf8(profile)) / "Desktop" /
                             "Vintaro Launcher.lnk");
    EXPECT_EQ(platform::windows_home_for(e, k), c.profile == From::home ? "E:\\Users\\ana" : profile);
  }
  // Without USERPROFILE, a known profile folder and HOMEDRIVE/HOMEPATH there is no home.
  EXPECT_EQ(platform::windows_home_for(lookup(Env{{"HOMEDRIVE", "E:"}}), lookup(Known{})), "");
}

TEST(UserFolders, KnownFoldersAreWindowsOnly) {
  const auto k = lookup(Known{{KnownFolder::local_app_data, "/known/local"},
                              {KnownFolder::roaming_app_data, "/known/roaming"},
                              {KnownFolder::profile, "/known/profile"}});
  const auto e = lookup(Env{});
  EXPECT_EQ(paths::app_data_dir_for(Os::linux, e, "/h", k), fs::path("/h/.local/share/vintaro"));
  EXPECT_EQ(paths::config_dir_for(Os::linux, e, "/h", k), fs::path("/h/.config/vintaro"));
  EXPECT_EQ(paths::app_data_dir_for(Os::mac, e, "/h", k), fs::path("/h/Library/Application Support/Vintaro"));
  EXPECT_EQ(prefs::_game_prefs_path_for(Os::linux, e, "/h", k), fs::path("/h/.local/share/Game/prefs.toml"));
  EXPECT_EQ(flog::log_path_for(Os::linux, e, "/h", k), fs::path("/h/.local/state/vintaro/launcher.log"));
#ifndef _WIN32
  for (KnownFolder f : {KnownFolder::local_app_data, KnownFolder::roaming_app_data, KnownFolder::profile}) {
    EXPECT_EQ(platform::known_folder(f), std::nullopt);
  }
#endif
}

#ifdef _WIN32

// Points one of the current user's shell folders elsewhere in the registry
// (where the known-folder API reads a redirected folder) and puts the old
// value back afterwards.
class ShellFolderRedirect {
 public:
  ShellFolderRedirect(const wchar_t* value, const fs::path& target) : value_(value) {
    const LSTATUS opened = RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                           nullptr, &key_, nullptr);
    if (opened != ERROR_SUCCESS) throw std::runtime_error("cannot open the user shell folders key");
    DWORD size = 0;
    if (RegQueryValueExW(key_, value_, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      old_.assign(size, 0);
      if (RegQueryValueExW(key_, value_, nullptr, &type_, old_.data(), &size) == ERROR_SUCCESS) had_ = true;
      old_.resize(size);
    }
    const std::wstring w = target.wstring();
    const LSTATUS set = RegSetValueExW(key_, value_, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                                       static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (set != ERROR_SUCCESS) {
      RegCloseKey(key_);
      throw std::runtime_error("cannot redirect a user shell folder");
    }
  }
  ~ShellFolderRedirect() {
    if (had_) RegSetValueExW(key_, value_, 0, type_, old_.data(), static_cast<DWORD>(old_.size()));
    else RegDeleteValueW(key_, value_);
    RegCloseKey(key_);
  }
  ShellFolderRedirect(const ShellFolderRedirect&) = delete;
  ShellFolderRedirect& operator=(const ShellFolderRedirect&) = delete;

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  const wchar_t* value_;
  HKEY key_ = nullptr;
  DWORD type_ = REG_EXPAND_SZ;
  bool had_ = false;
  std::vector<BYTE> old_;
};

// With the variables unset or empty, the folders come from the system, read
// through the wide-character API: a redirect to folders whose names hold a
// space and letters outside ASCII and outside the ANSI code page comes back
// whole. The variable still comes first.
TEST(UserFoldersOnWindows, RedirectedFoldersComeFromTheSystem) {
  vtest::TempDir dir;
  const fs::path local = dir.path() / platform::path_from_utf8("Dados Locais ção Ωμέγα");
  const fs::path roaming = dir.path() / platform::path_from_utf8("Perfil Móvel 日本");
  fs::create_directories(local);
  fs::create_directories(roaming);
  ShellFolderRedirect local_redirect(L"Local AppData", local);
  ShellFolderRedirect roaming_redirect(L"AppData", roaming);

  EXPECT_EQ(platform::known_folder(KnownFolder::local_app_data), platform::path_to_utf8(local));
  EXPECT_EQ(platform::known_folder(KnownFolder::roaming_app_data), platform::path_to_utf8(roaming));

  vtest::ScopedEnv env;
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("APPDATA", std::nullopt);
  env.set("USERPROFILE", "C:\\users\\nobody");  // the home guess, were the system not asked
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "variables empty" : "variables unset");
    if (empty) {
      // The C runtime cannot hold an empty variable; the process block can.
      SetEnvironmentVariableW(L"LOCALAPPDATA", L"");
      SetEnvironmentVariableW(L"APPDATA", L"");
      ASSERT_EQ(platform::getenv_utf8("LOCALAPPDATA"), "");
    }
    EXPECT_EQ(paths::app_data_dir(), local / "Vintaro");
    EXPECT_EQ(paths::default_install_dir(), local / "Vintaro" / "game");
    EXPECT_EQ(flog::log_path(), local / "Vintaro" / "launcher.log");
    EXPECT_EQ(paths::config_dir(), roaming / "Vintaro");
    EXPECT_EQ(prefs::_game_prefs_path(), roaming / "Game" / "prefs.toml");
    EXPECT_EQ(sc::_win_paths().start_menu_dir, roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Vintaro");
  }

  env.set("LOCALAPPDATA", "C:\\from the variable");
  EXPECT_EQ(paths::app_data_dir(), fs::path("C:\\from the variable\\Vintaro"));
  env.set("LOCALAPPDATA", std::nullopt);

  // A folder redirected to a place that does not exist is not reported, and
  // the home guess applies.
  ShellFolderRedirect gone(L"Local AppData", dir.path() / "missing");
  EXPECT_EQ(platform::known_folder(KnownFolder::local_app_data), std::nullopt);
  EXPECT_EQ(paths::app_data_dir(), fs::path("C:\\users\\nobody\\AppData\\Local\\Vintaro"));
}

// Without USERPROFILE the home directory and the desktop shortcut's folder
// are the system's profile folder, not HOMEDRIVE and HOMEPATH.
TEST(UserFoldersOnWindows, HomeWithoutUserProfileIsTheProfileFolder) {
  const auto profile = platform::known_folder(KnownFolder::profile);
  ASSERT_TRUE(profile);
  ASSERT_FALSE(profile->empty());
  vtest::ScopedEnv env("USERPROFILE", std::nullopt);
  env.set("HOMEDRIVE", "Q:");
  env.set("HOMEPATH", "\\nowhere");
  EXPECT_EQ(platform::home_dir(), platform::path_from_utf8(*profile));
  EXPECT_EQ(sc::_win_paths().desktop, platform::path_from_utf8(*profile) / "Desktop" / "Vintaro Launcher.lnk");
}

#endif

}  // namespace
