/*
 * Tests how the launcher works out its version: a non-blank override variable, else a base from a
 * VERSION file plus a commit count from git, and in packaged mode a baked version file first. The
 * fixture builds a project tree under a temporary directory, points runmode at it in development
 * mode, clears the override and puts its own bin directory first on PATH, so a script written by
 * fake_git answers as git. TearDown resets the process-wide runmode overrides, and ScopedEnv
 * restores the variables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/version.hpp"

namespace version = vintaro_launcher::version;
namespace runmode = vintaro_launcher::runmode;
namespace fs = std::filesystem;

namespace {

// A project tree <tmp>/repo/launcher/src/vintaro_launcher with a `git` on
// PATH that the test controls.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(module_dir());
    fs::create_directories(bin());
    runmode::override_module_dir_for_tests(module_dir());
    runmode::override_for_tests(false);
    env.set("VINTARO_LAUNCHER_VERSION", std::nullopt);
    env.set("PATH", bin().string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    runmode::override_module_dir_for_tests(std::nullopt);
    runmode::override_for_tests(std::nullopt);
  }
  fs::path root() const { return tmp / "repo/launcher"; }
  fs::path module_dir() const { return root() / "src/vintaro_launcher"; }
  fs::path bin() const { return tmp / "bin"; }
  void fake_git(const std::string& body) {
    vtest::write_file(bin() / "git", "#!/bin/sh\n" + body + "\n");
    // The script is found through PATH, so it must be executable.
    chmod((bin() / "git").c_str(), 0755);
  }

  vtest::TempDir tmp;
  vtest::ScopedEnv env;
};

TEST_F(VersionTest, EnvironmentVariableWinsWhenNotBlank) {
  fake_git("echo 9");
  vtest::write_file(root() / "VERSION", "1.4\n");
  env.set("VINTARO_LAUNCHER_VERSION", "  2.0.5 ");
  EXPECT_EQ(version::compute_version(), "2.0.5");
  env.set("VINTARO_LAUNCHER_VERSION", " \t ");
  // A blank override is ignored: base 1.4 from the root VERSION plus count 9 from the script gives
  // 1.4.9.
  EXPECT_EQ(version::compute_version(), "1.4.9");
}

TEST_F(VersionTest, BaseCandidatesInOrder) {
  fake_git("exit 1");
  // With no VERSION file and git failing, the result is 0.0.0.
  EXPECT_EQ(version::compute_version(), "0.0.0");
  vtest::write_file(root() / "VERSION", " 1.4 \n");
  // The module directory's VERSION comes before the root's, but only when its trimmed text is
  // non-blank and readable; otherwise the root's 1.4 is used.
  vtest::write_file(module_dir() / "VERSION", "  \n");
  EXPECT_EQ(version::_read_base(), "1.4");
  vtest::write_file(module_dir() / "VERSION", "3.1");
  EXPECT_EQ(version::_read_base(), "3.1");
  vtest::write_file(module_dir() / "VERSION", "\xff\xfe");
  EXPECT_EQ(version::_read_base(), "1.4");
}

TEST_F(VersionTest, GitOutputRules) {
  vtest::write_file(root() / "VERSION", "1.4");
  struct Case {
    std::string script;
    std::string version;
  };
  // Only digits printed with exit status 0 count, trimmed but with leading zeros kept; a failing
  // exit, trailing letters, empty output, output on stderr alone or a sign all give 0.
  const std::vector<Case> cases{
      {"echo 37", "1.4.37"},
      {"printf ' 0012 \\n'", "1.4.0012"},
      {"echo 12; exit 1", "1.4.0"},
      {"echo 12abc", "1.4.0"},
      {"echo", "1.4.0"},
      {"echo 5 >&2", "1.4.0"},
      {"echo '-3'", "1.4.0"},
  };
  for (const auto& c : cases) {
    fake_git(c.script);
    EXPECT_EQ(version::compute_version(), c.version) << c.script;
  }
  fs::remove(bin() / "git");
  // PATH now holds only the empty bin directory, so no git is found and the count falls back to 0.
  env.set("PATH", bin().string());
  EXPECT_EQ(version::compute_version(), "1.4.0");  // no git at all
}

TEST_F(VersionTest, GitIsAskedAboutTheLauncherDirectoryFromItsParent) {
  // The script writes each argument followed by '|', so the expected text shows git run from the
  // repo directory, counting commits under launcher.
  fake_git("printf '%s|' \"$@\" > \"" + (tmp / "args").string() + "\"; echo 1");
  version::compute_version();
  EXPECT_EQ(vtest::read_file(tmp / "args"),
            "-C|" + fs::canonical(tmp.path()).string() + "/repo|rev-list|--count|HEAD|--|launcher|");
}

TEST_F(VersionTest, PackagedBakedVersionComesFirst) {
  vtest::TempDir res;
  runmode::override_for_tests(true, res.path());
  env.set("VINTARO_LAUNCHER_VERSION", "9.9.9");
  vtest::write_file(res / "launcher_version.txt", "1.4.37\n");
  // In packaged mode the baked file beats the override; a blank one falls to the override, then to
  // the resource VERSION, where a failing git gives 2.2.0.
  EXPECT_EQ(version::_resolve(), "1.4.37");

  vtest::write_file(res / "launcher_version.txt", " \n");
  EXPECT_EQ(version::_resolve(), "9.9.9");
  env.set("VINTARO_LAUNCHER_VERSION", std::nullopt);
  fake_git("exit 127");
  vtest::write_file(res / "VERSION", "2.2");
  EXPECT_EQ(version::_resolve(), "2.2.0");

  // Development mode never reads launcher_version.txt.
  runmode::override_for_tests(false);
  vtest::write_file(root() / "launcher_version.txt", "7.7.7");
  vtest::write_file(root() / "VERSION", "1.0");
  EXPECT_EQ(version::_resolve(), "1.0.0");
}

TEST_F(VersionTest, RealGitCountsOnlyCommitsTouchingTheLauncher) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  env.set("PATH", "/usr/bin:/bin");
  // Keeps the user's global git configuration out of the test.
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  fs::path repo = tmp / "repo";
  auto git = [&](const std::string& args) {
    std::string cmd = "cd '" + repo.string() + "' && git -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  git("init -q .");
  vtest::write_file(root() / "VERSION", "1.4\n");
  git("add -A && git -c user.name=t -c user.email=t@t commit -qm one");
  vtest::write_file(repo / "game.txt", "x");
  git("add -A && git -c user.name=t -c user.email=t@t commit -qm two");
  vtest::write_file(module_dir() / "a.cpp", "x");
  git("add -A && git -c user.name=t -c user.email=t@t commit -qm three");
  // Of three commits only the first and third touch launcher, so the count is 2.
  EXPECT_EQ(version::compute_version(), "1.4.2");
}

}  // namespace
