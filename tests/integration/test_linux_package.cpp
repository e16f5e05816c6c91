// The Linux player's downloads as scripts/package-linux.sh makes them from
// a launcher packaged with its own Tcl/Tk runtime (scripts/fetch-tcltk-linux.sh):
// the tarball, unpacked and started on a system whose Tcl/Tk is hidden
// (a private mount namespace with the system's libraries and script
// libraries covered by empty ones), installs and plays through its window
// under Xvfb; the Debian package installs into a scratch root, its starter
// puts the player's own launcher in place on the first start, and its
// removal leaves that launcher alone.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/app_fakes.hpp"
#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vintaro_launcher;
using namespace std::chrono_literals;

constexpr const char* VERSION = "7.7.7";

proc::RunResult sh(const std::string& script, std::chrono::seconds limit = 120s) {
  return proc::run_capture({"sh", "-c", script}, limit);
}

// The tarball and the .deb, made once for the file's tests, from a
// launcher packaged for the release tree the test serves.
class LinuxPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path build = vtest::build_dir();
    for (const char* exe : {"vintaro-launcher", "vintaro-package"})
      if (!fs::exists(build / exe)) {
        skip_ = std::string(exe) + " is not built";
        return;
      }
    const auto rt = sh("'" + (vtest::source_dir() / "scripts/fetch-tcltk-linux.sh").string() + "' --dir");
    runtime_ = rt.out.substr(0, rt.out.find('\n'));
    if (!fs::exists(fs::path(runtime_).parent_path() / "complete")) {
      skip_ = "the Linux Tcl/Tk runtime is not fetched (scripts/install-deps.sh fetches it)";
      return;
    }
    work_ = new vtest::TempDir();
    tree_ = new vtest::TempDir();
    vapptest::Release r;
    r.files["vintaro"] = "#!/bin/sh\necho started > started.txt\n";
    r.executables = {"vintaro"};
    r.launch = "vintaro";
    vapptest::publish(tree_->path(), "dev", "linux", r);
    server_ = new vapptest::HttpServer(tree_->path());
    const fs::path dist = *work_ / "dist";
    fs::create_directories(dist);
    vtest::write_file(*work_ / "launcher.toml",
                      "[update]\nbase_url = \"" + server_->base_url() + "\"\nchannel = \"dev\"\n");
    const std::string q = "'";
    const auto made = sh("set -e; objcopy --strip-all '" + (build / "vintaro-launcher").string() + "' " + q +
                         (*work_ / "plain").string() + q + "; VINTARO_LAUNCHER_VERSION=" + VERSION + " '" +
                         (build / "vintaro-package").string() + "' --root '" +
                         (vtest::source_dir() / "launcher").string() + "' --launcher '" +
                         (*work_ / "plain").string() + "' --config '" + (*work_ / "launcher.toml").string() +
                         "' --tcltk '" + runtime_ + "' --out '" + (dist / "vintaro-launcher").string() +
                         "' >/dev/null; SOURCE_DATE_EPOCH=1700000000 '" +
                         (vtest::source_dir() / "scripts/package-linux.sh").string() + "' '" + dist.string() +
                         "' " + VERSION + " '" + runtime_ + "'");
    if (made.exit_code != 0) made_error_ = made.err + made.out;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tree_;
    delete work_;
    server_ = nullptr;
    tree_ = work_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(made_error_, "");
  }
  static fs::path dist() { return *work_ / "dist"; }

  static inline std::string skip_, made_error_, runtime_;
  static inline vtest::TempDir* work_ = nullptr;
  static inline vtest::TempDir* tree_ = nullptr;
  static inline vapptest::HttpServer* server_ = nullptr;
};

std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) return it->path();
  return std::nullopt;
}

// The system's Tcl and Tk libraries (every name the loader knows them by)
// and their script libraries, covered inside a private mount namespace.
std::string hide_tcltk_script() {
  return "for f in /usr/lib/x86_64-linux-gnu/libtcl8.6.so* /usr/lib/x86_64-linux-gnu/libtk8.6.so*; do "
         "[ -e \"$f\" ] && mount --bind /dev/null \"$f\"; done; "
         "for d in /usr/share/tcltk /usr/lib/tcltk; do [ -d \"$d\" ] && mount -t tmpfs none \"$d\"; done; "
         "exec \"$@\"";
}

TEST_F(LinuxPackage, TarballPlaysThroughItsWindowWithoutTheSystemsTclTk) {
  const auto probe =
      proc::run_capture({"unshare", "-m", "--propagation", "private", "sh", "-c", hide_tcltk_script(), "hide",
                         "sh", "-c", "! [ -s /usr/share/tcltk/tk8.6/tk.tcl ]"},
                        30s);
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here (needs root): " << probe.err;
  vapptest::Xvfb x;
  if (!x.available()) GTEST_SKIP() << x.why();
  vtest::IsolatedHome home;
  vtest::TempDir games;
  ASSERT_EQ(sh("tar -xzf '" + (dist() / (std::string("vintaro-launcher-") + VERSION + "-linux-x86_64.tar.gz")).string() +
               "' -C '" + games.path().string() + "'")
                .exit_code,
            0);
  const fs::path folder = games / (std::string("vintaro-launcher-") + VERSION + "-linux-x86_64");
  for (const char* f : {"vintaro-launcher", "README.txt", "licenses/tcl8.6.copyright", "licenses/tk8.6.copyright"})
    EXPECT_TRUE(fs::exists(folder / f)) << f;

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    const std::string hide = hide_tcltk_script(), exe = (folder / "vintaro-launcher").string(),
                      disp = "DISPLAY=" + x.display();
    execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", hide.c_str(), "hide", "env",
           disp.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto xdo = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    vtest::ScopedEnv display("DISPLAY", x.display());
    return proc::run_capture(argv, 30s);
  };
  auto found = xdo({"search", "--sync", "--class", "Vintarolauncher"});
  const std::string wid = found.out.substr(0, found.out.find('\n'));
  bool opened = !wid.empty();
  // The main button sits at the right of the bottom bar.
  auto click_until = [&](const std::string& name) -> std::optional<fs::path> {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (opened && std::chrono::steady_clock::now() < deadline) {
      if (auto p = find_file(home.home(), name)) return p;
      xdo({"mousemove", "--window", wid, "527", "387", "click", "1"});
      std::this_thread::sleep_for(700ms);
    }
    return find_file(home.home(), name);
  };
  auto marker = click_until(".vintaro_installed.json");
  auto started = click_until("started.txt");
  // The window ran on the carried Tcl/Tk: its unpacked runtime is in the cache.
  const auto carried = find_file(home.home() / ".cache", "libtk8.6.so");
  if (opened) xdo({"windowkill", wid});
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(opened) << "the launcher window did not appear";
  ASSERT_TRUE(marker) << "Install did not complete";
  ASSERT_TRUE(started) << "Play did not start the game";
  EXPECT_EQ(started->parent_path(), marker->parent_path());
  EXPECT_TRUE(carried) << "no Tcl/Tk runtime unpacked from the launcher";
}

TEST_F(LinuxPackage, DebInstallsStartsThePlayersOwnLauncherAndLeavesItOnRemoval) {
  vtest::TempDir root, admin;
  for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
  vtest::write_file(admin / "status", "");
  vtest::write_file(admin / "available", "");
  const std::string deb = (dist() / (std::string("vintaro-launcher_") + VERSION + "_amd64.deb")).string();
  const std::string dpkg = "dpkg --instdir='" + root.path().string() + "' --admindir='" + admin.path().string() +
                           "' --force-not-root --force-depends --force-script-chrootless ";
  auto in = sh(dpkg + "-i '" + deb + "'");
  ASSERT_EQ(in.exit_code, 0) << in.err << in.out;
  const fs::path starter = root / "usr/bin/vintaro-launcher", packaged = root / "usr/lib/vintaro-launcher/vintaro-launcher";
  for (const fs::path& f : {starter, packaged, root / "usr/share/applications/vintaro-launcher.desktop",
                            root / "usr/share/icons/hicolor/64x64/apps/vintaro-launcher.png"})
    EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(vtest::read_file(packaged), vtest::read_file(dist() / "vintaro-launcher"));

  // The first start copies the launcher into the player's data folder,
  // links it on the program path and runs it there.
  vtest::IsolatedHome home;
  vtest::ScopedEnv data("XDG_DATA_HOME", std::nullopt), bin("XDG_BIN_HOME", std::nullopt);
  auto first = proc::run_capture({starter.string(), "--version"}, 60s);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, std::string("vintaro-launcher ") + VERSION + "\n");
  const fs::path own = home.home() / ".local/share/Vintaro/vintaro-launcher";
  ASSERT_TRUE(fs::exists(own));
  EXPECT_EQ(vtest::read_file(own), vtest::read_file(packaged));
  EXPECT_EQ(fs::read_symlink(home.home() / ".local/bin/VintaroLauncher"), own);
  // Later starts run the player's copy as it is (it updates itself).
  vtest::write_file(own, "#!/bin/sh\necho the player\\'s own copy\n");
  fs::permissions(own, fs::perms::owner_all);
  auto later = proc::run_capture({starter.string()}, 60s);
  EXPECT_EQ(later.out, "the player's own copy\n") << later.err;

  // Removal takes the starter, the launcher and the menu entry, never the player's copy.
  auto out = sh(dpkg + "-r vintaro-launcher");
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_FALSE(fs::exists(starter));
  EXPECT_FALSE(fs::exists(packaged));
  EXPECT_FALSE(fs::exists(root / "usr/share/applications/vintaro-launcher.desktop"));
  EXPECT_TRUE(fs::exists(own));
}

}  // namespace
