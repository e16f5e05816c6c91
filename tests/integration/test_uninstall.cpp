// The launcher's removal of its per-user installation on Linux.
#include <gtest/gtest.h>

#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/uninstall.hpp"

namespace fs = std::filesystem;
namespace un = vintaro_launcher::uninstall;
namespace runmode = vintaro_launcher::runmode;

namespace {

// Each test gets its own home, environment, fake desktop and an outside directory. SetUp forces
// the non-development run mode that uninstalling needs, and TearDown clears the override so no
// later test inherits it.
class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override { runmode::override_for_tests(true); }
  void TearDown() override { runmode::override_for_tests(std::nullopt); }

  vtest::IsolatedHome home;
  vtest::ScopedEnv env;
  vselftest::FakeDesktop desktop;
  vtest::TempDir outside;  // targets of links, never to be touched
};

TEST_F(Uninstall, DevelopmentModeTouchesNothing) {
  // In development mode the launcher must neither offer nor perform removal, so an existing config
  // file survives.
  runmode::override_for_tests(false);
  const fs::path conf = home.home() / ".config/vintaro/launcher.toml";
  vtest::write_file(conf, "x");
  EXPECT_FALSE(un::can_uninstall());
  EXPECT_FALSE(un::uninstall_launcher());
  EXPECT_TRUE(fs::exists(conf));
  // Not even the favourites are queried through gsettings when removal is refused.
  EXPECT_TRUE(desktop.calls("gsettings").empty());
}

TEST_F(Uninstall, RemovesTheFourPathsAndKeepsTheGame) {
  // One row per way of resolving the XDG base directories: the variable values to set, and the
  // directories the uninstall is then expected to clean.
  struct Layout {
    const char* what;
    std::optional<std::string> bin, data, conf;  // XDG_* values (nullopt: unset)
    fs::path bin_dir, data_dir, conf_dir;
  };
  const fs::path h = home.home();
  // Empty variables must resolve to the same defaults as unset ones.
  const Layout layouts[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, h / ".local/bin", h / ".local/share", h / ".config"},
      {"empty variables", "", "", "", h / ".local/bin", h / ".local/share", h / ".config"},
      {"variables set", (h / "b").string(), (h / "d").string(), (h / "c").string(), h / "b", h / "d", h / "c"},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.what);
    env.set("XDG_BIN_HOME", l.bin);
    env.set("XDG_DATA_HOME", l.data);
    env.set("XDG_CONFIG_HOME", l.conf);
    // The outside files are rewritten each round; they stand for the targets of links and must
    // come through every layout unchanged.
    vtest::write_file(outside / "VintaroLauncher", "the real executable");
    vtest::write_file(outside / "shared/keep", "kept");
    fs::create_directories(l.bin_dir);
    // The installed command is a symlink into the outside directory, so removing it must delete
    // the link and never its target.
    fs::create_symlink(outside / "VintaroLauncher", l.bin_dir / "VintaroLauncher");
    vtest::write_file(l.data_dir / "Vintaro/VintaroLauncher", "exe");
    vtest::write_file(l.data_dir / "Vintaro/lib/deep/file", "x");
    // A directory link inside the tree being removed: a recursive delete that followed it would
    // empty the outside shared directory.
    fs::create_directory_symlink(outside / "shared", l.data_dir / "Vintaro/lib/link-to-shared");
    // The lowercase data directory holds the game's installation, which uninstalling the launcher
    // must leave in place.
    vtest::write_file(l.data_dir / "vintaro/game/.vintaro_installed.json", "{}");
    vtest::write_file(l.conf_dir / "Vintaro/x", "x");
    vtest::write_file(l.conf_dir / "vintaro/launcher.toml", "x");
    vtest::write_file(l.data_dir / "applications/vintaro-launcher.desktop", "x");

    EXPECT_TRUE(un::can_uninstall());
    EXPECT_TRUE(un::uninstall_launcher());

    for (const fs::path& gone : {l.bin_dir / "VintaroLauncher", l.data_dir / "Vintaro", l.conf_dir / "Vintaro",
                                 l.conf_dir / "vintaro", l.data_dir / "applications/vintaro-launcher.desktop"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    EXPECT_EQ(vtest::read_file(outside / "VintaroLauncher"), "the real executable");
    EXPECT_EQ(vtest::read_file(outside / "shared/keep"), "kept");
    EXPECT_TRUE(fs::exists(l.data_dir / "vintaro/game/.vintaro_installed.json"));
    // The kept game directory is cleared so the next layout, which may share these directories,
    // starts without it.
    fs::remove_all(l.data_dir / "vintaro");
  }
}

TEST_F(Uninstall, LinksAreRemovedNeverFollowed) {
  const fs::path bin = home.home() / ".local/bin";
  const fs::path conf = home.home() / ".config";
  fs::create_directories(bin);
  fs::create_directories(conf);
  // A dangling link must still be removed, which a plain exists() check on the path would miss.
  fs::create_symlink(outside / "missing", bin / "VintaroLauncher");  // dangling
  vtest::write_file(outside / "conf/launcher.toml", "kept");
  // Only the link is removed; the config file it points at outside the home must remain.
  fs::create_directory_symlink(outside / "conf", conf / "vintaro");  // a link to a directory
  EXPECT_TRUE(un::uninstall_launcher());
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "VintaroLauncher")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(conf / "vintaro")));
  EXPECT_EQ(vtest::read_file(outside / "conf/launcher.toml"), "kept");
}

TEST_F(Uninstall, NothingThereIsStillSuccess) {
  // An install with nothing left to remove still reports success.
  EXPECT_TRUE(un::uninstall_launcher());
  EXPECT_EQ(desktop.calls("gsettings").size(), 1u);  // the favourites were looked at
}

}  // namespace

namespace {

// The Windows removal hands over to an uninstaller beside the running executable; the assertion
// makes sure none is there, so the call must report failure.
TEST(UninstallWindows, MissingUninstallerIsAFailure) {
  // No Uninstall.exe beside the running (test) executable.
  ASSERT_FALSE(fs::exists(runmode::executable_path().parent_path() / un::UNINSTALLER));
  EXPECT_FALSE(un::_windows_removal());
}

}  // namespace
