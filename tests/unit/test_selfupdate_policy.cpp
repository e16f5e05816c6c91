// Launcher state, self-update permission, and the pure pieces of the swaps.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/selfupdate.hpp"
#include "vintaro_launcher/release/accept.hpp"

namespace su = vintaro_launcher::selfupdate;
namespace rel = vintaro_launcher::release;
namespace runmode = vintaro_launcher::runmode;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using vintaro_launcher::config::Config;

namespace {

// Builds the smallest manifest accept() is given here: schema 1, an empty game section and the
// launcher section under test.
json with_launcher(json launcher) { return json{{"schema", 1}, {"game", json::object()}, {"launcher", launcher}}; }

// The launcher section of an accepted manifest with this launcher object.
rel::LauncherInfo info_of(json launcher) { return rel::accept(with_launcher(std::move(launcher))).launcher; }

// Packaged-mode flag forced for one test, restored afterwards.
struct Packaged {
  // Forces run mode for this object's lifetime; the destructor clears the override, so later tests
  // see the real mode again.
  explicit Packaged(bool on) { runmode::override_for_tests(on); }
  ~Packaged() { runmode::override_for_tests(std::nullopt); }
};

// Defaults: Linux, no update key (so no digest is required), self-update allowed, and an
// install_dir that does not exist.
Config config(const std::string& platform = "linux", const std::string& key = "", bool allow = true) {
  Config c;
  c.platform = platform;
  c.update_pubkey = key;
  c.allow_self_update = allow;
  c.install_dir = "/nonexistent/game";
  return c;
}

// Satisfies every permission condition on Linux and Windows; the sha256 is 64 characters, the
// length of a hex digest.
const json FULL = {{"version", "1.4.0"},
                   {"min_supported", "1.3.0"},
                   {"self_update", true},
                   {"download", {{"linux", "launcher/vl"}, {"windows", "launcher/vl.exe"}}},
                   {"site_url", "https://vintaro.example/baixar"},
                   {"binary", {{"sha256", std::string(64, 'a')}, {"size", 10}}}};

}  // namespace

// check gives "hard" below min_supported, "soft" below version, else "ok". Versions compare per
// numeric part, so 1.2.10 beats 1.2.9 because 10 > 9. Text that cannot be parsed counts as 0.0.0,
// and missing, null, empty or wrongly typed bounds set no limit.
TEST(LauncherState, ClassifiesRunningVersion) {
  struct Case {
    const char* running;
    json launcher;
    const char* state;
  };
  const Case cases[] = {
      {"1.2.10", {{"version", "1.2.9"}}, "ok"},  // numeric, not textual
      {"1.3.0", {{"version", "1.4.0"}, {"min_supported", "1.3.0"}}, "soft"},
      {"1.2.0", {{"version", "1.4.0"}, {"min_supported", "1.3.0"}}, "hard"},
      {"1.4.0", {{"version", "1.4.0"}, {"min_supported", "1.3.0"}}, "ok"},
      {"1.5.0", {{"version", "1.4.0"}, {"min_supported", "1.3.0"}}, "ok"},
      {"1.3.0-rc1", {{"version", "1.4.0"}, {"min_supported", "1.3.0"}}, "soft"},  // suffix ignored
      {"1.3.0", {{"version", "1.2.0"}, {"min_supported", "1.4.0"}}, "hard"},      // inconsistent: hard wins
      {"0.0.1", json::object(), "ok"},
      {"garbage", {{"version", "0.0.1"}}, "soft"},  // unparsable running version counts as 0.0.0
      {"1.0.0", {{"version", nullptr}, {"min_supported", ""}}, "ok"},
      // members of the wrong type count as absent
      {"1.0.0", {{"version", 2}, {"min_supported", json::array({"9.0.0"})}}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(su::check(info_of(c.launcher), std::string(c.running)), c.state)
        << c.running << " against " << c.launcher.dump();
  }
}

TEST(LauncherState, MissingOrMalformedLauncherSectionIsEmpty) {
  // Packaged mode is on, so a refused update here comes from the empty section, not from
  // development mode.
  Packaged packaged(true);
  // Covers a missing launcher section, one that is null, an array, a string or a number, and whole
  // documents that are not objects; read_launcher gives a default LauncherInfo for each.
  const json manifests[] = {
      json{{"schema", 1}, {"game", json::object()}},
      with_launcher(nullptr),
      with_launcher(json::array({FULL})),
      with_launcher("1.9.9"),
      with_launcher(42),
      json::array({FULL}),
      json("not a manifest"),
  };
  for (const auto& m : manifests) {
    const rel::LauncherInfo info = rel::read_launcher(m);
    EXPECT_EQ(info, rel::LauncherInfo{}) << m.dump();
    EXPECT_EQ(su::check(info, std::string("0.0.1")), "ok") << m.dump();
    EXPECT_FALSE(su::can_self_update(info, config())) << m.dump();
    EXPECT_EQ(su::site_url(info), "") << m.dump();
  }
  EXPECT_EQ(su::site_url(info_of(FULL)), "https://vintaro.example/baixar");
  // site_url is kept only when it is a string.
  EXPECT_EQ(su::site_url(info_of({{"site_url", 7}})), "");
}

TEST(LauncherSection, ReadsEachMemberOnlyWithItsOwnType) {
  const rel::LauncherInfo full = info_of(FULL);
  EXPECT_EQ(full.version, "1.4.0");
  EXPECT_EQ(full.min_supported, "1.3.0");
  EXPECT_TRUE(full.self_update);
  EXPECT_EQ(full.download, (std::map<std::string, std::string>{{"linux", "launcher/vl"}, {"windows", "launcher/vl.exe"}}));
  EXPECT_EQ(full.binary_sha256, std::string(64, 'a'));
  EXPECT_EQ(full.binary_size, 10u);

  // Fields are taken only with their own JSON type: 1 is not a boolean, a numeric download entry
  // is dropped while string ones stay, and a size written as text is ignored.
  const rel::LauncherInfo odd = info_of({{"self_update", 1},
                                         {"download", {{"linux", 3}, {"windows", "w.exe"}}},
                                         {"binary", {{"sha256", 5}, {"size", "10"}}}});
  EXPECT_FALSE(odd.self_update);
  EXPECT_EQ(odd.download, (std::map<std::string, std::string>{{"windows", "w.exe"}}));
  EXPECT_EQ(odd.binary_sha256, std::nullopt);
  EXPECT_EQ(odd.binary_size, std::nullopt);
  EXPECT_FALSE(odd.binary_size_negative);
  // A negative size is kept apart: no download can match it.
  const rel::LauncherInfo negative = info_of({{"binary", {{"size", -1}}}});
  // A negative size sets its own flag and leaves binary_size empty, so later size checks cannot
  // treat it as a number.
  EXPECT_TRUE(negative.binary_size_negative);
  EXPECT_EQ(negative.binary_size, std::nullopt);
  // A floating-point size is not taken, even when it is whole.
  EXPECT_EQ(info_of({{"binary", {{"size", 10.0}}}}).binary_size, std::nullopt);
}

// An update needs packaged mode, allow_self_update, a self_update that is boolean true, and a
// non-empty string download entry for the platform's key. With an update key set, it also needs a
// non-empty binary digest.
TEST(SelfUpdatePermission, AllFiveConditions) {
  // Copies FULL, applies one change and runs it through accept, so each case differs from the
  // passing baseline in a single respect.
  auto edit = [](auto f) {
    json l = FULL;
    f(l);
    return info_of(l);
  };
  // A non-empty update key turns on the digest rule; without a key the binary section may be
  // absent, as in "no key and no binary".
  const std::string key = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
  struct Case {
    const char* what;
    bool packaged;
    Config cfg;
    rel::LauncherInfo info;
    bool expected;
  };
  const Case cases[] = {
      {"everything satisfied", true, config(), info_of(FULL), true},
      {"with key and digest", true, config("linux", key), info_of(FULL), true},
      {"development mode", false, config(), info_of(FULL), false},
      {"allow_self_update false", true, config("linux", "", false), info_of(FULL), false},
      {"self_update absent", true, config(), edit([](json& l) { l.erase("self_update"); }), false},
      {"self_update false", true, config(), edit([](json& l) { l["self_update"] = false; }), false},
      {"self_update not a boolean", true, config(), edit([](json& l) { l["self_update"] = "yes"; }), false},
      {"no download for linux", true, config(), edit([](json& l) { l["download"].erase("linux"); }), false},
      {"empty download entry", true, config(), edit([](json& l) { l["download"]["linux"] = ""; }), false},
      {"download entry not text", true, config(), edit([](json& l) { l["download"]["linux"] = 3; }), false},
      {"download not a map", true, config(), edit([](json& l) { l["download"] = "launcher/vl"; }), false},
      {"mac uses the linux entry", true, config("mac"), edit([](json& l) { l["download"].erase("windows"); }), true},
      {"windows needs its own entry", true, config("windows"), edit([](json& l) { l["download"].erase("windows"); }),
       false},
      {"key and no binary", true, config("linux", key), edit([](json& l) { l.erase("binary"); }), false},
      {"no key and no binary", true, config(), edit([](json& l) { l.erase("binary"); }), true},
      {"key and empty digest", true, config("linux", key), edit([](json& l) { l["binary"]["sha256"] = ""; }), false},
      {"key and binary not an object", true, config("linux", key), edit([](json& l) { l["binary"] = "x"; }), false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case sets its own mode and restores it at the end of the
    // iteration.
    Packaged packaged(c.packaged);
    EXPECT_EQ(su::can_self_update(c.info, c.cfg), c.expected) << c.what;
  }
}

TEST(SelfUpdatePermission, DownloadKey) {
  EXPECT_EQ(su::_dl_key("windows"), "windows");
  EXPECT_EQ(su::_dl_key("linux"), "linux");
  // Mac has no entry of its own and uses the Linux download.
  EXPECT_EQ(su::_dl_key("mac"), "linux");
}

TEST(SelfUpdateExecution, NotPermittedMeansFalseWithoutDownload) {
  Packaged packaged(false);
  vtest::TempDir tmp;
  vtest::ScopedEnv env("TMPDIR", tmp.path().string());
  Config cfg = config();
  // base_url points at port 9 on loopback, where no download is expected to succeed.
  cfg.base_url = "http://127.0.0.1:9";  // would refuse a connection if one were made
  EXPECT_FALSE(su::try_self_update(cfg, info_of(FULL)));
  // No temporary directory was even created.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The target is a non-empty directory, so renaming over it fails whatever the privileges, and the
// swap must return false without touching either side.
TEST(SelfUpdateExecution, UnixSwapFailureLeavesEverythingInPlace) {
  vtest::TempDir dir;
  vtest::write_file(dir / "new/vl", "new");
  // A path the new file cannot be renamed over (a non-empty directory), even
  // with privileges that ignore permission bits.
  vtest::write_file(dir / "bin/vl/keep", "old");
  EXPECT_FALSE(su::_swap_unix(dir / "bin/vl", dir / "new/vl"));
  EXPECT_EQ(vtest::read_file(dir / "bin/vl/keep"), "old");
  EXPECT_EQ(vtest::read_file(dir / "new/vl"), "new");
  // Nothing was staged beside the executable.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()), 1);
  // A missing new file is a failure too.
  EXPECT_FALSE(su::_swap_unix(dir / "bin/other", dir / "new/absent"));
  // A missing new file fails before anything is created at the target path.
  EXPECT_FALSE(fs::exists(dir / "bin/other"));
}

TEST(RelaunchEnvironment, DropsReservedVariablesAndCountsHops) {
  vtest::ScopedEnv env;
  const auto& prefixes = runmode::reserved_env_prefixes();
  ASSERT_EQ(prefixes.size(), 2u);
  env.set(prefixes[0] + "STATE", "1");
  env.set(prefixes[1] + "DIR", "/tmp/x");
  env.set("VINTARO_KEEP", "kept value");
  // Only names that begin with a reserved prefix are removed.
  env.set("X" + prefixes[0], "kept too");  // the prefix elsewhere in the name does not count
  env.set(su::HOPS_ENV, std::nullopt);

  auto e = su::_relaunch_env();
  EXPECT_EQ(e.count(prefixes[0] + "STATE"), 0u);
  EXPECT_EQ(e.count(prefixes[1] + "DIR"), 0u);
  EXPECT_EQ(e["VINTARO_KEEP"], "kept value");
  EXPECT_EQ(e["X" + prefixes[0]], "kept too");
  // With the hop variable unset the count starts at 0, so the relaunch carries 1.
  EXPECT_EQ(e[su::HOPS_ENV], "1");
  EXPECT_EQ(e.at("PATH"), std::getenv("PATH"));

  // _current_hops reads a decimal count; empty, non-numeric, negative and 99999999 all read as 0,
  // so the next hop is 1.
  const std::pair<const char*, int> hops[] = {{"1", 1}, {"2", 2}, {"", 0}, {"x", 0}, {"-1", 0}, {"99999999", 0}};
  for (const auto& [text, n] : hops) {
    env.set(su::HOPS_ENV, text);
    EXPECT_EQ(su::_current_hops(), n) << text;
    EXPECT_EQ(su::_relaunch_env()[su::HOPS_ENV], std::to_string(n + 1)) << text;
  }
}

TEST(RelaunchArguments, PathThenOwnArgumentsInOrder) {
  // The executable path comes first, then the arguments unchanged; quoting is left to the
  // command-line builder.
  EXPECT_EQ(su::_relaunch_argv("/opt/v/vl", {"--config", "/a b.toml", "--self-update-now"}),
            (std::vector<std::string>{"/opt/v/vl", "--config", "/a b.toml", "--self-update-now"}));
  EXPECT_EQ(su::_relaunch_argv("/opt/v/vl", {}), (std::vector<std::string>{"/opt/v/vl"}));
}

TEST(WindowsSwap, ScriptBytes) {
  // The paths come from the environment, quoted at every use: inside double
  // quotes cmd reads & ^ ( ) and spaces as plain text, and it expands
  // nothing inside a variable's value. CR LF after every line, the last one too.
  EXPECT_EQ(su::_swap_script(),
            "@echo off\r\n"
            "setlocal\r\n"
            "set TRIES=0\r\n"
            ":retry\r\n"
            "ping 127.0.0.1 -n 2 > nul\r\n"
            "move /Y \"%VINTARO_SWAP_NEW%\" \"%VINTARO_SWAP_TARGET%\" > nul 2>&1\r\n"
            "if not errorlevel 1 goto ok\r\n"
            "set /a TRIES+=1\r\n"
            "if %TRIES% LSS 30 goto retry\r\n"
            "echo Nao foi possivel substituir o launcher. Feche o Vintaro e rode o instalador do site.\r\n"
            "echo O launcher novo esta em: \"%VINTARO_SWAP_NEW%\"\r\n"
            "pause\r\n"
            "goto fim\r\n"
            ":ok\r\n"
            "start \"\" \"%VINTARO_SWAP_TARGET%\"\r\n"
            ":fim\r\n"
            "del \"%~f0\"\r\n");
  // The paths travel as they are, next to the relaunch environment.
  const std::string newbin = R"(C:\Users\Zé & Ana (2)\AppData\Local\Temp\vintaro-launcher-ab12\100%\Vintaro^Launcher.exe)";
  const std::string current = R"(C:\Users\Zé & Ana (2)\AppData\Local\Programs\%USERNAME%\VintaroLauncher.exe)";
  // _swap_env passes both paths unchanged in their variables, with & ^ % and parentheses left as
  // they are, since the script only reads them through variable expansion.
  auto env = su::_swap_env(newbin, current);
  EXPECT_EQ(env[su::SWAP_NEW_ENV], newbin);
  EXPECT_EQ(env[su::SWAP_TARGET_ENV], current);
  // The swap environment carries the same hop count a direct relaunch would.
  EXPECT_EQ(env[su::HOPS_ENV], su::_relaunch_env()[su::HOPS_ENV]);
}

TEST(WindowsSwap, ScriptNameAndCommandLine) {
  // The name is the fixed prefix, the process id and the first eight characters of the token: 4242
  // and "0123abcd".
  EXPECT_EQ(su::_script_name(4242, "0123abcd89ef4567a0b1c2d3e4f50617"), "vintaro_launcher_update_4242_0123abcd.bat");
  // The tokens first differ at their eighth character, which shows that character is part of the
  // name.
  EXPECT_NE(su::_script_name(1, "aaaaaaaabbbb"), su::_script_name(1, "aaaaaaabbbbb"));

  // What CreateProcess hands to cmd: cmd drops the outer pair of quotes of
  // ""path"" and runs the quoted path, & and spaces included.
  namespace proc = vintaro_launcher::proc;
  // A path with no space or & goes unquoted; otherwise windows_command_line wraps the quoted path
  // in one more pair, which cmd /c strips.
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Temp\vintaro_launcher_update_7_0123abcd.bat)", R"(cmd /c C:\Temp\vintaro_launcher_update_7_0123abcd.bat)"},
      {R"(C:\Users\Zé Silva\Temp\x.bat)", R"(cmd /c ""C:\Users\Zé Silva\Temp\x.bat"")"},
      {R"(C:\Users\Ana&Bia\Temp\x.bat)", R"(cmd /c ""C:\Users\Ana&Bia\Temp\x.bat"")"},
  };
  for (const auto& [script, line] : cases) {
    auto argv = su::_swap_command(script);
    EXPECT_EQ(argv, (std::vector<std::string>{"cmd", "/c", script}));
    EXPECT_EQ(proc::windows_command_line(argv), line);
  }
}
