// The headless game update (--update-game) of the launcher executable
// against a local release server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/os/filelock.hpp"
#include "vintaro_launcher/release/updater.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const std::string GAME_BYTES = "#!/bin/sh\necho jogo\n";

class HeadlessUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(launcher)) GTEST_SKIP() << "build vintaro-launcher first";
    fs::create_directories(root);
  }

  static json files() {
    return json::array({{{"path", "game"}, {"sha256", vselftest::sha256_hex(GAME_BYTES)}, {"size", GAME_BYTES.size()},
                         {"mode", "0755"}}});
  }

  void publish(const json& manifest, const std::string& payload) {
    vselftest::write_release(root, "dev", "linux", manifest);
    vtest::write_file(root / "dev/linux/payload/game", payload);
  }

  vselftest::ProgramResult run(const std::string& base_url, const std::vector<std::string>& extra = {}) {
    vtest::write_file(cfg, vselftest::launcher_toml(base_url, install_dir));
    std::vector<std::string> argv{launcher.string(), "--update-game", "--config", cfg.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return vselftest::run_program(argv, vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", "1.2.0"}}));
  }

  vtest::IsolatedHome home;
  vtest::TempDir work;
  fs::path root = work / "release";
  fs::path install_dir = work / "game";
  fs::path cfg = work / "launcher.toml";
  fs::path launcher = vtest::build_dir() / "vintaro-launcher";
};

std::string last_line(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// The outcomes, run one after the other on one install directory.
TEST_F(HeadlessUpdate, Outcomes) {
  vselftest::ReleaseServer server(root);
  const json ok_launcher = {{"version", "1.2.0"}, {"min_supported", "1.0.0"}};
  const json soft_launcher = {{"version", "1.3.0"}, {"min_supported", "1.0.0"}};
  const json hard_launcher = {{"version", "1.4.0"}, {"min_supported", "1.3.0"}};
  std::string tampered = GAME_BYTES;
  tampered[3] ^= 0x20;  // same size, other content
  struct Case {
    const char* what;
    json manifest;
    std::string payload;
    bool reachable;
    std::vector<std::string> extra_args;
    std::string out;  // all of standard output; only its start when it does not end a line
    std::string err_last;  // last line of standard error; "" when not checked
    int status;
    bool installed_after;
  };
  const Case cases[] = {
      {"launcher too old: nothing is touched", vselftest::make_manifest("1.0.0", hard_launcher, files()), GAME_BYTES,
       true, {}, "", "cannot-update-game state=hard version=1.2.0", 2, false},
      {"offline", json(), GAME_BYTES, false, {}, "", "offline", 1, false},
      {"digest mismatch", vselftest::make_manifest("1.0.0", ok_launcher, files()), tampered, true, {}, "",
       "update-failed", 3, false},
      {"--check goes first", vselftest::make_manifest("1.0.0", ok_launcher, files()), GAME_BYTES, true, {"--check"},
       "{\n  \"launcher_version\": \"1.2.0\",\n  \"online\": true,", "", 0, false},
      {"--self-update-now goes next", vselftest::make_manifest("1.0.0", ok_launcher, files()), GAME_BYTES, true,
       {"--self-update-now"}, "ok 1.2.0\n", "", 0, false},
      {"install", vselftest::make_manifest("1.0.0", ok_launcher, files()), GAME_BYTES, true, {}, "ok 1.0.0\n", "", 0,
       true},
      {"already current", vselftest::make_manifest("1.0.0", ok_launcher, files()), GAME_BYTES, true, {}, "ok 1.0.0\n",
       "", 0, true},
      {"launcher update optional: the game updates", vselftest::make_manifest("1.1.0", soft_launcher, files()),
       GAME_BYTES, true, {}, "ok 1.1.0\n", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.manifest.is_null()) publish(c.manifest, c.payload);
    auto r = run(c.reachable ? server.base_url() : "http://127.0.0.1:9", c.extra_args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out.empty() || c.out.back() == '\n') {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    }
    if (!c.err_last.empty()) {
      EXPECT_EQ(last_line(r.err), c.err_last) << r.err;
    }
    EXPECT_EQ(r.err.find("update-failed") != std::string::npos, c.status == 3) << r.err;
    EXPECT_EQ(fs::exists(install_dir / ".vintaro_installed.json"), c.installed_after);
    EXPECT_FALSE(fs::exists(install_dir / ".vintaro_install.lock"));
    // Headless modes keep no failure log.
    EXPECT_FALSE(fs::exists(home.home() / ".local/state/vintaro/launcher.log"));
  }
  EXPECT_EQ(vtest::read_file(install_dir / "game"), GAME_BYTES);
  EXPECT_EQ(fs::status(install_dir / "game").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// A failed verification names its reason (kind, then the message) on the
// line before "update-failed"; a download off a terminal reports progress in
// plain lines.
TEST_F(HeadlessUpdate, FailureReasonAndProgressLines) {
  vselftest::ReleaseServer server(root);
  const json launcher_ok = {{"version", "1.2.0"}, {"min_supported", "1.0.0"}};
  std::string tampered = GAME_BYTES;
  tampered[3] ^= 0x20;
  publish(vselftest::make_manifest("1.0.0", launcher_ok, files()), tampered);
  auto r = run(server.base_url());
  ASSERT_EQ(r.status, 3) << r.err;
  std::string head = r.err.substr(0, r.err.size() - std::string("update-failed\n").size());
  EXPECT_EQ(last_line(head).rfind("digest_mismatch: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(install_dir / "game"));

  publish(vselftest::make_manifest("1.0.0", launcher_ok, files()), GAME_BYTES);
  r = run(server.base_url());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("baixando ", 0), 0u) << r.err;
  // However quick the transfer, the last line says it is complete.
  EXPECT_NE(r.err.find("baixando 100% ("), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

// A transfer that is reset midway heals by itself: one retry a second later,
// and then the line that says the update is being finished.
TEST_F(HeadlessUpdate, AResetIsRetriedAndTheFinishIsSaid) {
  vselftest::ReleaseServer server(root, {"--ranges", "--faults=reset"});
  publish(vselftest::make_manifest("1.0.0", {{"version", "1.2.0"}}, files()), GAME_BYTES);
  const auto r = run(server.base_url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok 1.0.0\n");
  EXPECT_EQ(last_line(r.err), "concluindo a atualização...") << r.err;
  std::size_t fetched = 0;
  for (const auto& line : server.requests()) fetched += line.find("/payload/game") != std::string::npos;
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(vtest::read_file(install_dir / "game"), GAME_BYTES);
}

// A file that keeps its size but holds other bytes passes the up-to-date
// check by design; --verify reads every file, fetches that one again and
// says how many it repaired.
TEST_F(HeadlessUpdate, VerifyRepairsASameSizeCorruption) {
  vselftest::ReleaseServer server(root);
  publish(vselftest::make_manifest("1.0.0", {{"version", "1.2.0"}}, files()), GAME_BYTES);
  ASSERT_EQ(run(server.base_url()).status, 0);
  std::string damaged = GAME_BYTES;
  damaged[5] ^= 0x01;
  vtest::write_file(install_dir / "game", damaged);

  auto r = run(server.base_url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok 1.0.0\n");
  EXPECT_EQ(vtest::read_file(install_dir / "game"), damaged) << "the marker vouches for the file";

  const auto verify = [&](const std::string& base_url) {
    vtest::write_file(cfg, vselftest::launcher_toml(base_url, install_dir));
    return vselftest::run_program({launcher.string(), "--verify", "--config", cfg.string()},
                                  vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", "1.2.0"}}));
  };
  r = verify(server.base_url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok 1.0.0 repaired=1\n");
  EXPECT_EQ(vtest::read_file(install_dir / "game"), GAME_BYTES);
  EXPECT_EQ(fs::status(install_dir / "game").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  r = verify(server.base_url());
  EXPECT_EQ(r.out, "ok 1.0.0 repaired=0\n");
  r = verify("http://127.0.0.1:9");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.err), "offline");
}

// Lines for a person follow the launcher's language (its preference, else
// the locale); the outcome lines for programs never change.
TEST_F(HeadlessUpdate, TextsForAPersonFollowTheLanguage) {
  vselftest::ReleaseServer server(root);
  vtest::write_file(cfg, vselftest::launcher_toml(server.base_url(), install_dir));
  const auto run_in = [&](const std::string& locale, const std::vector<std::string>& args) {
    std::vector<std::string> argv{launcher.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vselftest::run_program(argv, vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", "1.2.0"}, {"LANG", locale}}));
  };
  std::string tampered = GAME_BYTES;
  tampered[3] ^= 0x20;
  publish(vselftest::make_manifest("1.0.0", {{"version", "1.2.0"}}, files()), tampered);
  auto r = run_in("en_US.UTF-8", {"--update-game", "--config", cfg.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(last_line(r.err.substr(0, r.err.rfind("update-failed"))).rfind(
                "digest_mismatch: a downloaded file does not match the manifest (sha256 divergente em ", 0),
            0u)
      << r.err;
  EXPECT_EQ(last_line(r.err), "update-failed");

  publish(vselftest::make_manifest("1.0.0", {{"version", "1.2.0"}}, files()), GAME_BYTES);
  r = run_in("en_US.UTF-8", {"--update-game", "--config", cfg.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok 1.0.0\n");
  EXPECT_NE(r.err.find("downloading 100% (20 B of 20 B)"), std::string::npos) << r.err;
  EXPECT_EQ(last_line(r.err), "finishing the update...");

  // The launcher's own preference wins over the locale.
  vtest::write_file(home.config_dir() / "launcher_prefs.json", R"({"lang": "es"})");
  r = run_in("en_US.UTF-8", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: vintaro-launcher [-h]", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  -h, --help            muestra esta ayuda y sale\n"), std::string::npos) << r.out;
  r = run_in("en_US.UTF-8", {"--update-game", "--config", cfg.string()});
  EXPECT_EQ(r.out, "ok 1.0.0\n");
  r = run_in("es_ES.UTF-8", {"--check", "--config", cfg.string()});
  EXPECT_EQ(r.out.rfind("{\n  \"launcher_version\": \"1.2.0\",\n  \"online\": true,\n", 0), 0u) << r.out;
}

// A server's words in a failure (here a redirect's Location) reach the
// terminal with every control character made visible: nothing can set the
// title, clear the screen or reset the terminal.
TEST_F(HeadlessUpdate, ServerTextReachesTheTerminalWithoutControls) {
  const std::string location = "http:\x1b]0;owned\x07\x1b[2J\x1b" "c\x7f\xc2\x9b" "31m";
  vselftest::ReleaseServer server(root, {"--redirect-payload=" + location});
  const json launcher_ok = {{"version", "1.2.0"}, {"min_supported", "1.0.0"}};
  publish(vselftest::make_manifest("1.0.0", launcher_ok, files()), GAME_BYTES);
  const auto r = run(server.base_url());
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("http:\\x1b]0;owned\\x07\\x1b[2J\\x1b" "c\\x7f\\u009b" "31m"), std::string::npos)
      << r.err;
  for (std::size_t i = 0; i < r.err.size(); ++i) {
    const auto c = static_cast<unsigned char>(r.err[i]);
    const bool c1 = c == 0xc2 && i + 1 < r.err.size() && static_cast<unsigned char>(r.err[i + 1]) <= 0x9f;
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || c1) << "byte " << i << " of " << r.err;
  }
}

// A release that names the launcher's own lock, or one file twice, fails
// before any payload is requested: no file and no marker are written.
TEST_F(HeadlessUpdate, ReleaseThatCollidesIsRefusedBeforeAnyDownload) {
  vselftest::ReleaseServer server(root);
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string message;
  };
  const std::vector<Case> cases{
      {"the install lock", {"game", ".vintaro_install.lock"},
       "bad_manifest: manifest inválido (manifest inválido ('.vintaro_install.lock' é um arquivo do próprio "
       "lançador, '.vintaro_install.lock'))"},
      {"one file twice", {"data/x.bin", "data//x.bin"},
       "bad_manifest: manifest inválido (manifest inválido ('data/x.bin' e 'data//x.bin' são o mesmo arquivo))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json entries = json::array();
    for (const auto& p : c.paths) {
      entries.push_back({{"path", p}, {"sha256", vselftest::sha256_hex(GAME_BYTES)}, {"size", GAME_BYTES.size()}});
      vtest::write_file(root / "dev/linux/payload" / p, GAME_BYTES);
    }
    vselftest::write_release(root, "dev", "linux", vselftest::make_manifest("1.0.0", {{"version", "1.2.0"}}, entries));
    auto r = run(server.base_url());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, c.message + "\nupdate-failed\n");
    for (const auto& line : server.requests()) EXPECT_EQ(line.find("/payload/"), std::string::npos) << line;
    for (const auto& p : c.paths) EXPECT_FALSE(fs::exists(install_dir / p)) << p;
    EXPECT_FALSE(fs::exists(install_dir / ".vintaro_installed.json"));
  }
}

// The install directory on a disk of `size` (a tmpfs in a private mount
// namespace; root only): --update-game runs there, then the install
// directory's ".part" files are listed on standard output after a "parts:" line.
vselftest::ProgramResult run_on_small_disk(const fs::path& launcher, const fs::path& cfg, const fs::path& install_dir,
                                           const std::string& size) {
  const std::string script =
      "mount -t tmpfs -o size=" + size + " tmpfs \"$0\" || exit 99; \"$@\"; rc=$?; echo parts:; "
      "find \"$0\" -name '*.part'; exit $rc";
  return vselftest::run_program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                                 install_dir.string(), launcher.string(), "--update-game", "--config", cfg.string()},
                                vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", "1.2.0"}}));
}

// A disk too small for the release refuses the update before its first
// byte, saying what is needed and what is free; a disk that fills up midway
// (an entry without a size, so the check cannot see it coming) fails the
// same way and gives back the ".part" it wrote.
TEST_F(HeadlessUpdate, ADiskTooSmallFailsAsNoSpaceAndKeepsNoParts) {
  fs::create_directories(install_dir);
  {
    const auto probe = vselftest::run_program(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs tmpfs \"$0\"",
         install_dir.string()},
        vselftest::env_with({}));
    if (probe.status != 0) GTEST_SKIP() << "no private tmpfs here (needs root): " << probe.err;
  }
  vselftest::ReleaseServer server(root);
  vtest::write_file(cfg, vselftest::launcher_toml(server.base_url(), install_dir));
  const std::string big(3000000, 'v');
  const json sized = {{"path", "game"}, {"sha256", vselftest::sha256_hex(big)}, {"size", big.size()}};
  json unsized = sized;
  unsized.erase("size");
  struct Case {
    const char* what;
    json entry;
    std::string err_start;  // the reason line
    bool fetched;           // the payload was asked for
  };
  const Case cases[] = {
      {"too small from the start", sized,
       "no_space: Espaço em disco insuficiente: são necessários 4,1 MB, há 2,1 MB livres.", false},
      {"fills up midway", unsized, "no_space: Espaço em disco insuficiente: são necessários ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(vselftest::make_manifest("1.0.0", {{"version", "1.2.0"}}, json::array({c.entry})), big);
    const std::size_t asked_before = server.requests().size();
    const auto r = run_on_small_disk(launcher, cfg, install_dir, "2m");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "parts:\n") << "no .part is left on the disk";
    std::string head = r.err.substr(0, r.err.rfind("update-failed"));
    EXPECT_EQ(last_line(head).rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(last_line(r.err), "update-failed");
    bool fetched = false;
    const auto asked = server.requests();
    for (std::size_t i = asked_before; i < asked.size(); ++i) fetched |= asked[i].find("/payload/") != std::string::npos;
    EXPECT_EQ(fetched, c.fetched);
  }
}

// True while process `pid` waits for a flock (the kernel lists it with "->").
bool waits_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string needle = " WRITE " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) return true;
  return false;
}

// True once process `pid` has ended (and waits to be reaped).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// While another update holds the install directory, --update-game says that
// it waits, waits, and then finds what the other one left.
TEST_F(HeadlessUpdate, WaitsForAnotherUpdateOfTheSameInstall) {
  vselftest::ReleaseServer server(root);
  publish(vselftest::make_manifest("1.0.0", {{"version", "1.2.0"}}, files()), GAME_BYTES);
  vtest::write_file(cfg, vselftest::launcher_toml(server.base_url(), install_dir));
  fs::create_directories(install_dir);
  auto held = std::make_unique<vintaro_launcher::filelock::FileLock>(
      vintaro_launcher::updater::install_lock_path(install_dir), nullptr);
  vselftest::Program second({launcher.string(), "--update-game", "--config", cfg.string()},
                            vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", "1.2.0"}}));
  while (!waits_for_flock(second.pid()) && !has_ended(second.pid()))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(has_ended(second.pid())) << second.wait().err;
  // What the holder does meanwhile: the game file arrives by another hand.
  vtest::write_file(install_dir / "game", GAME_BYTES);
  held.reset();
  auto r = second.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok 1.0.0\n");
  // One line about the wait, and no download: the file was already there.
  EXPECT_EQ(r.err, "aguardando outra atualização desta instalação terminar\n");
  for (const auto& line : server.requests()) EXPECT_EQ(line.find("/payload/"), std::string::npos) << line;
}

// In an install directory that other users can write, a lock file of theirs
// is never waited on, whether they hold it or left it behind: the update
// fails at once, names the file and leaves it alone.
TEST_F(HeadlessUpdate, AnotherUsersLockFileIsNotWaitedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the lock file to another user needs root";
  vselftest::ReleaseServer server(root);
  publish(vselftest::make_manifest("1.0.0", {{"version", "1.2.0"}}, files()), GAME_BYTES);
  vtest::write_file(cfg, vselftest::launcher_toml(server.base_url(), install_dir));
  fs::create_directories(install_dir);
  const fs::path lock = vintaro_launcher::updater::install_lock_path(install_dir);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by its owner" : "left behind");
    vtest::write_file(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
    const int fd = ::open(lock.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    if (held) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }

    vselftest::Program update({launcher.string(), "--update-game", "--config", cfg.string()},
                              vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", "1.2.0"}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waited = false;
    while (!has_ended(update.pid()) && std::chrono::steady_clock::now() < deadline) {
      if ((waited = waits_for_flock(update.pid()))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!has_ended(update.pid())) ::kill(update.pid(), SIGKILL);
    auto r = update.wait();
    ::close(fd);
    EXPECT_FALSE(waited) << "waited on another user's lock file";
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(lock.string() + " pertence a outro usuário"), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.err), "update-failed");
    struct stat st {};
    EXPECT_EQ(::stat(lock.c_str(), &st), 0);  // theirs: left alone
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_FALSE(fs::exists(install_dir / "game"));
  }
}

}  // namespace
