// Desktop integration on Linux against a temporary data directory and
// stand-ins for gsettings and update-desktop-database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/shortcut.hpp"

namespace fs = std::filesystem;
namespace sc = vintaro_launcher::shortcut;
namespace runmode = vintaro_launcher::runmode;
using namespace std::chrono_literals;

namespace {

// The icon is placed in the resources directory and ensure copies it to the icon path byte for
// byte.
const std::string ICON_BYTES = "\x89PNG\r\n\x1a\nfake icon";

// SetUp switches run mode on with the temporary resources directory and points XDG_DATA_HOME into
// the isolated home; FakeDesktop records calls to the desktop tools.
class Shortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::write_file(resources / "icon.png", ICON_BYTES);
    runmode::override_for_tests(true, resources.path());
    env.set("XDG_DATA_HOME", data.string());
  }
  void TearDown() override {
    // Clears the override so later tests see the real run mode.
    runmode::override_for_tests(std::nullopt);
  }

  // The exact file text, compared byte for byte, so key order and the trailing newline matter.
  std::string expected_entry(const std::string& exec, const std::string& icon) const {
    return "[Desktop Entry]\nType=Application\nName=Vintaro Launcher\nGenericName=Launcher do Vintaro\n"
           "Comment=Abre, atualiza e inicia o Vintaro\nExec=" + exec + "\nIcon=" + icon +
           "\nTerminal=false\nCategories=Game;\nStartupNotify=true\nStartupWMClass=Vintarolauncher\n";
  }

  vtest::IsolatedHome home;
  vtest::ScopedEnv env;
  vtest::TempDir resources;
  vselftest::FakeDesktop desktop;
  fs::path data = home.home() / "xdg-data";
  fs::path entry = data / "applications/vintaro-launcher.desktop";
  fs::path icon = data / "icons/vintaro-launcher.png";
  std::string exe = runmode::executable_path().string();
};

TEST_F(Shortcut, EnsureWritesEntryAndIconOnce) {
  sc::ensure();
  EXPECT_EQ(vtest::read_file(entry), expected_entry(exe, icon.string()));
  EXPECT_EQ(vtest::read_file(icon), ICON_BYTES);
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  // The entry is written with mode 0644 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The database is refreshed once, on the applications directory.
  EXPECT_EQ(desktop.calls("update-desktop-database"), std::vector<std::string>{(data / "applications").string()});

  // Current entry: nothing is written or run, not even for a missing icon.
  fs::remove(icon);
  sc::ensure();
  EXPECT_EQ(desktop.calls("update-desktop-database").size(), 1u);
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_EQ(vtest::read_file(entry), expected_entry(exe, icon.string()));
  EXPECT_TRUE(desktop.calls("gsettings").empty());  // ensure never touches the favourites
}

TEST_F(Shortcut, EnsureRewritesAnEntryForAnotherPath) {
  // An entry naming another path, with an extra key, counts as stale and is replaced whole.
  vtest::write_file(entry, expected_entry("/old/place/vintaro-launcher", "vintaro-launcher") + "X-Extra=1\n");
  // A stale icon is overwritten when the entry is rewritten.
  vtest::write_file(icon, "stale");
  sc::ensure();
  EXPECT_EQ(vtest::read_file(entry), expected_entry(exe, icon.string()));
  EXPECT_EQ(vtest::read_file(icon), ICON_BYTES);
  EXPECT_EQ(desktop.calls("update-desktop-database").size(), 1u);
}

TEST_F(Shortcut, AnUnquotedEntryForAPathWithASpaceIsRewritten) {
  const std::string spaced = (home.home() / "\xc3\x81rea de Trabalho/VintaroLauncher").string();
  // An entry whose Exec path contains a space but is unquoted counts as stale.
  vtest::write_file(entry, expected_entry(spaced, icon.string()));
  sc::_linux_create(spaced);
  EXPECT_EQ(vtest::read_file(entry), expected_entry("\"" + spaced + "\"", icon.string()));
  sc::_linux_create(spaced);  // now current: left alone
  // One database refresh across both calls: the second call found the entry current.
  EXPECT_EQ(desktop.calls("update-desktop-database").size(), 1u);
}

TEST_F(Shortcut, EnsureDoesNothingInDevelopmentMode) {
  // With run mode off, ensure creates not even the data directory.
  runmode::override_for_tests(false);
  sc::ensure();
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(desktop.calls("update-desktop-database").empty());
}

TEST_F(Shortcut, EmptyDataHomeMeansLocalShare) {
  // An empty XDG_DATA_HOME falls back to .local/share under the home directory, and remove uses
  // the same place.
  env.set("XDG_DATA_HOME", "");
  sc::ensure();
  const fs::path d = home.home() / ".local/share";
  EXPECT_EQ(vtest::read_file(d / "applications/vintaro-launcher.desktop"),
            expected_entry(exe, (d / "icons/vintaro-launcher.png").string()));
  sc::remove();
  EXPECT_FALSE(fs::exists(d / "applications/vintaro-launcher.desktop"));
  EXPECT_FALSE(fs::exists(d / "icons/vintaro-launcher.png"));
}

TEST_F(Shortcut, RemoveEditsFavouritesAndDeletesEntries) {
  struct Case {
    const char* favorites;
    const char* written;  // "" = the list is not written back
  };
  // Every occurrence is removed, a list left empty is written as [], double-quoted names and
  // escaped backslashes are kept as given; a list without the entry, the typed empty list and text
  // that is not a list are not written back.
  const Case cases[] = {
      {"['a.desktop', 'vintaro-launcher.desktop', 'b.desktop', 'vintaro-launcher.desktop']\n", "['a.desktop', 'b.desktop']"},
      {"['vintaro-launcher.desktop']\n", "[]"},
      {"[\"it's.desktop\", 'vintaro-launcher.desktop', 'c\\\\d.desktop']\n", "[\"it's.desktop\", 'c\\\\d.desktop']"},
      {"['a.desktop', 'b.desktop']\n", ""},
      {"@as []\n", ""},
      {"not a list\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.favorites);
    vtest::write_file(entry, "x");
    vtest::write_file(icon, "x");
    // Clears the written marker so favorites_written reflects only this remove.
    fs::remove(desktop.dir() / "written");
    desktop.set_favorites(c.favorites);
    sc::remove();
    EXPECT_EQ(desktop.favorites_written(), c.written);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(icon));
  }
  // The database is refreshed once per remove, whether or not the favourites changed.
  EXPECT_EQ(desktop.calls("update-desktop-database").size(), std::size(cases));

  // gsettings without the GNOME schema: nothing written, the rest goes on.
  desktop.fail_get();
  desktop.set_favorites("['vintaro-launcher.desktop']");
  vtest::write_file(entry, "x");
  fs::remove(desktop.dir() / "written");
  sc::remove();
  EXPECT_EQ(desktop.favorites_written(), "");
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Shortcut, HangingCommandIsKilledAfterTheLimit) {
  desktop.hang_get();
  vtest::write_file(entry, "x");
  sc::remove(300ms);
  ASSERT_TRUE(fs::exists(desktop.dir() / "hang.pid"));
  const pid_t pid = std::stoi(vtest::read_file(desktop.dir() / "hang.pid"));
  // kill with signal 0 failing with ESRCH shows the hung command was killed, not left running.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(desktop.favorites_written(), "");
  EXPECT_FALSE(fs::exists(entry));  // the removal went on after giving the command up
  EXPECT_EQ(desktop.calls("update-desktop-database").size(), 1u);
}

}  // namespace

namespace {

// The Windows branch's file handling runs anywhere; the stand-in powershell
// records the command it was given.
class WindowsShortcuts : public ::testing::Test {
 protected:
  // APPDATA and USERPROFILE point into the isolated home, from which menu_dir and desktop_lnk are
  // derived.
  void SetUp() override {
    env.set("APPDATA", (home.home() / "Roaming").string());
    env.set("USERPROFILE", (home.home() / "Profile").string());
  }
  vtest::IsolatedHome home;
  vtest::ScopedEnv env;
  vselftest::FakeDesktop desktop;
  fs::path menu_dir = home.home() / "Roaming/Microsoft/Windows/Start Menu/Programs/Vintaro";
  fs::path desktop_lnk = home.home() / "Profile/Desktop/Vintaro Launcher.lnk";
};

TEST_F(WindowsShortcuts, CreatesOnlyMissingShortcuts) {
  // An existing desktop shortcut is left as it is; only the missing menu shortcut is created.
  vtest::write_file(desktop_lnk, "existing shortcut");
  const std::string exe = "/opt/Vintaro/VintaroLauncher.exe";
  sc::_win_create(exe);
  const std::string lnk = (menu_dir / "Vintaro Launcher.lnk").string();
  // One powershell call with this exact command, paths in double quotes and the icon taken from
  // index 0 of the executable.
  EXPECT_EQ(desktop.calls("powershell"),
            std::vector<std::string>{"-NoProfile -NonInteractive -Command "
                                     "$w=New-Object -ComObject WScript.Shell; "
                                     "$s=$w.CreateShortcut(\"" + lnk + "\"); "
                                     "$s.TargetPath=\"/opt/Vintaro/VintaroLauncher.exe\"; "
                                     "$s.IconLocation=\"/opt/Vintaro/VintaroLauncher.exe,0\"; "
                                     "$s.Save()"});
  EXPECT_TRUE(fs::is_directory(menu_dir));
  EXPECT_EQ(vtest::read_file(desktop_lnk), "existing shortcut");
}

TEST_F(WindowsShortcuts, RemoveKeepsAMenuFolderThatHoldsMore) {
  for (bool other : {true, false}) {
    SCOPED_TRACE(other ? "other entry in the folder" : "folder left empty");
    vtest::write_file(menu_dir / "Vintaro Launcher.lnk", "x");
    vtest::write_file(desktop_lnk, "x");
    if (other) vtest::write_file(menu_dir / "Manual.url", "x");
    sc::_win_remove();
    EXPECT_FALSE(fs::exists(menu_dir / "Vintaro Launcher.lnk"));
    EXPECT_FALSE(fs::exists(desktop_lnk));
    // The menu folder survives only when it still holds another file.
    EXPECT_EQ(fs::exists(menu_dir), other);
    // Cleared so the next iteration starts without the folder.
    fs::remove_all(menu_dir);
  }
}

}  // namespace
