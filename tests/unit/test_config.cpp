#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/accept.hpp"

namespace config = vintaro_launcher::config;
namespace paths = vintaro_launcher::paths;
namespace platform = vintaro_launcher::platform;
namespace runmode = vintaro_launcher::runmode;
namespace fs = std::filesystem;

namespace {

// A packaged launcher whose bundle resources live in a temporary directory
// and whose user directories are isolated.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { runmode::override_for_tests(true, resources.path()); }
  void TearDown() override { runmode::override_for_tests(std::nullopt); }

  config::Config overlay(const std::string& toml) {
    auto file = dir / "c.toml";
    vtest::write_file(file, toml);
    config::Config cfg = config::Config::make_default();
    config::_apply_toml(cfg, file);
    return cfg;
  }

  vtest::IsolatedHome home;
  vtest::TempDir resources;
  vtest::TempDir dir;
};

TEST_F(ConfigTest, DefaultsWithoutAnyFile) {
  auto cfg = config::load();
  EXPECT_EQ(cfg.base_url, "http://127.0.0.1:8091");
  EXPECT_EQ(cfg.channel, "dev");
  EXPECT_TRUE(cfg.allow_self_update);
  EXPECT_EQ(cfg.poll_seconds, 60);
  EXPECT_EQ(cfg.parallel_downloads, 8);
  EXPECT_EQ(cfg.update_pubkey, "");
  EXPECT_EQ(cfg.update_pubkey_next, "");
  EXPECT_EQ(cfg.install_dir, home.data_dir() / "game");
  EXPECT_EQ(cfg.platform, vtest::kHostPlatform);
  EXPECT_FALSE(cfg.source_path.has_value());
  EXPECT_TRUE(cfg.update_pubkeys().empty());
}

TEST_F(ConfigTest, CandidateOrder) {
  fs::path root = runmode::executable_path().parent_path();
  EXPECT_EQ(config::_bundle_root(), root);
  EXPECT_EQ(config::_candidate_paths(std::string("~/my.toml")),
            (std::vector<fs::path>{home.home() / "my.toml", home.config_dir() / "launcher.toml",
                                   root / "launcher.toml", root / "config.example.toml",
                                   resources.path() / "config.example.toml"}));
  EXPECT_EQ(config::_candidate_paths(std::string("")).front(), home.config_dir() / "launcher.toml");

  runmode::override_for_tests(false);
  auto dev = config::_candidate_paths(std::nullopt);
  ASSERT_EQ(dev.size(), 3u);
  EXPECT_EQ(dev.back(), runmode::launcher_root() / "config.example.toml");
}

// A packaged Windows launcher saved from the internet, or run from the
// Downloads folder, must not take its configuration from files beside it:
// any web page can put a launcher.toml there.
TEST(ConfigBesideExecutable, TrustedOnlyOutsideDownloadsAndWithoutTheInternetMark) {
  const std::optional<std::string> downloads = std::string("C:\\Users\\Jo\xc3\xa3o\\Downloads");
  struct Case {
    const char* what;
    bool packaged, windows;
    std::string exe_dir;
    std::optional<std::string> downloads;
    bool marked;
    bool trusted;
  };
  const std::vector<Case> cases{
      {"installed launcher", true, true, "C:\\Users\\Jo\xc3\xa3o\\AppData\\Local\\Programs\\Vintaro", downloads, false, true},
      {"run from Downloads", true, true, "C:\\Users\\Jo\xc3\xa3o\\Downloads", downloads, false, false},
      {"a folder inside Downloads", true, true, "C:\\Users\\Jo\xc3\xa3o\\Downloads\\vintaro", downloads, false, false},
      {"letter case and separators differ", true, true, "c:/users/Jo\xc3\xa3o/DOWNLOADS/x", downloads, false, false},
      {"a sibling named alike", true, true, "C:\\Users\\Jo\xc3\xa3o\\Downloads2", downloads, false, true},
      {"marked from the internet elsewhere", true, true, "D:\\Games\\Vintaro", downloads, true, false},
      {"no Downloads folder known", true, true, "C:\\Users\\Jo\xc3\xa3o\\Downloads", std::nullopt, false, true},
      {"empty Downloads folder", true, true, "C:\\Users\\Jo\xc3\xa3o\\Downloads", std::string(), false, true},
      {"development mode", false, true, "C:\\Users\\Jo\xc3\xa3o\\Downloads", downloads, true, true},
      {"not Windows", true, false, "/home/joao/Downloads", std::string("/home/joao/Downloads"), true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::_beside_executable_trusted(c.packaged, c.windows, c.exe_dir, c.downloads, c.marked), c.trusted)
        << c.what;
}

TEST(ConfigBesideExecutable, ZoneIdentifierOfThreeOrMoreIsUntrusted) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.invalid/\r\n", true},
      {"[ZoneTransfer]\nZoneId=4\n", true},
      {"[ZoneTransfer]\r\nZoneId=2\r\n", false},  // trusted sites
      {"[ZoneTransfer]\r\nZoneId=0\r\n", false},  // this computer
      {"[ZoneTransfer]\r\n  ZoneId=3  \r\n", true},
      {"[ZoneTransfer]\r\nZoneId=\r\n", false},
      {"[ZoneTransfer]\r\nZoneId=3x\r\n", false},
      {"[ZoneTransfer]\r\nZoneId=99999999999\r\n", false},
      {"[ZoneTransfer]\r\nLastWriterPackageFamilyName=x\r\n", false},
      {"", false},
  };
  for (const auto& [text, untrusted] : cases) EXPECT_EQ(platform::zone_is_untrusted(text), untrusted) << text;
}

TEST_F(ConfigTest, FirstExistingFileWinsAndIsNeverMerged) {
  vtest::write_file(resources / "config.example.toml", "[update]\nchannel = \"baked\"\npoll_seconds = 30\n");
  vtest::write_file(home.config_dir() / "launcher.toml", "[update]\nchannel = \"user\"\n");
  fs::create_directories(dir / "a-directory");

  auto cfg = config::load((dir / "a-directory").string());  // a directory is skipped
  EXPECT_EQ(cfg.channel, "user");
  EXPECT_EQ(cfg.poll_seconds, 60);  // not merged from the packed file
  EXPECT_EQ(cfg.source_path, home.config_dir() / "launcher.toml");

  vtest::write_file(dir / "explicit.toml", "[update]\nbase_url = \"http://localhost:1\"\n");
  cfg = config::load((dir / "explicit.toml").string());
  EXPECT_EQ(cfg.base_url, "http://localhost:1");
  EXPECT_EQ(cfg.channel, "dev");

  // A broken file still counts as found: defaults, and the walk stops there.
  vtest::write_file(home.config_dir() / "launcher.toml", "[update\nchannel = ");
  cfg = config::load((dir / "missing.toml").string());
  EXPECT_EQ(cfg.channel, "dev");
  EXPECT_EQ(cfg.source_path, home.config_dir() / "launcher.toml");

  vtest::write_file(home.config_dir() / "launcher.toml", "[update]\nchannel = \"\xff\xfe\"\n");
  EXPECT_EQ(config::load().channel, "dev");
}

// The lines for a person: the file read (or none), and a file that leaves
// the packed server aside said to do so, in the person's language.
TEST(ConfigSource, NamesTheFileAndAPackedServerLeftAside) {
  config::Config packed = config::Config::make_default();
  packed.base_url = "https://releases.example";
  packed.source_path = fs::path("/b/config.example.toml");
  config::Config none = config::Config::make_default();
  config::Config only_dir = none;
  only_dir.source_path = fs::path("/h/launcher.toml");
  config::Config same_server = packed;
  same_server.source_path = fs::path("/h/launcher.toml");
  config::Config other_channel = same_server;
  other_channel.channel = "beta";
  const std::string left =
      "the packed configuration's server (https://releases.example) is not used: /h/launcher.toml replaces the "
      "packed configuration as a whole (files are not merged); see \"Changing only the install folder\" in the "
      "player guide";
  struct Case {
    const char* what;
    const config::Config& used;
    const config::Config* packed;
    const char* lang;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no file", none, nullptr, "en", {"configuration: no file, built-in defaults"}},
      {"the packed file", packed, &packed, "en", {"configuration: /b/config.example.toml"}},
      {"another file, same server", same_server, &packed, "en", {"configuration: /h/launcher.toml"}},
      {"only install_dir", only_dir, &packed, "en", {"configuration: /h/launcher.toml", left}},
      {"another channel", other_channel, &packed, "en", {"configuration: /h/launcher.toml", left}},
      {"development: nothing packed", only_dir, nullptr, "pt-BR", {"configuração: /h/launcher.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(config::source_lines(c.used, c.packed, c.lang), c.lines);
  }
}

TEST_F(ConfigTest, BakedConfigIgnoresTheUserSide) {
  vtest::write_file(home.config_dir() / "launcher.toml", "[update]\nchannel = \"user\"\n");
  EXPECT_FALSE(config::load_baked().source_path.has_value());
  vtest::write_file(resources / "config.example.toml", "[update]\nchannel = \"baked\"\npubkey = \"k\"\n");
  auto cfg = config::load_baked();
  EXPECT_EQ(cfg.channel, "baked");
  EXPECT_EQ(cfg.update_pubkey, "k");
  EXPECT_EQ(cfg.source_path, resources / "config.example.toml");
}

// A packaged launcher keeps its packed keys unless the file in force names a
// key of its own; an empty `pubkey` names none. Nothing else is merged.
TEST_F(ConfigTest, PackedKeysSurviveAUserFileWithoutAKey) {
  const std::string packed = "[update]\nchannel = \"baked\"\npubkey = \"P\"\npubkey_next = \"PN\"\n";
  struct Case {
    const char* what;
    bool packaged;
    std::string user;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases{
      {"only install_dir", true, "[paths]\ninstall_dir = \"~/g\"\n", {"P", "PN"}},
      {"own key", true, "[update]\npubkey = \"U\"\n", {"U"}},
      {"own key and next", true, "[update]\npubkey = \"U\"\npubkey_next = \"UN\"\n", {"U", "UN"}},
      {"empty key", true, "[update]\npubkey = \"\"\n", {"P", "PN"}},
      {"only a next key", true, "[update]\npubkey_next = \"UN\"\n", {"P", "PN"}},
      {"broken file", true, "[update\npubkey = ", {"P", "PN"}},
      {"development", false, "[paths]\ninstall_dir = \"~/g\"\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runmode::override_for_tests(c.packaged, resources.path());
    vtest::write_file(resources / "config.example.toml", packed);
    vtest::write_file(home.config_dir() / "launcher.toml", c.user);
    auto cfg = config::load();
    EXPECT_EQ(cfg.update_pubkeys(), c.keys);
    EXPECT_EQ(cfg.channel, "dev");  // the rest of the packed file stays out
    EXPECT_EQ(cfg.source_path, home.config_dir() / "launcher.toml");
  }
  runmode::override_for_tests(true, resources.path());
  EXPECT_EQ(config::load_baked().update_pubkeys(), (std::vector<std::string>{"P", "PN"}));
}

// A packaged launcher that cannot read its packed configuration (and so its
// packed key) refuses every fetch before it connects anywhere, whatever the
// user's files say; its other settings still load.
TEST_F(ConfigTest, UnreadablePackedConfigurationRefusesEveryFetch) {
  struct Case {
    const char* what;
    std::optional<std::string> packed;  // config.example.toml in the bundle
    std::optional<std::string> bundle_failure;
    std::string reason;  // "" when fetching goes on
  };
  const std::vector<Case> cases{
      {"sound", "[update]\npubkey = \"P\"\n", std::nullopt, ""},
      {"damaged bundle", std::nullopt, "damaged bundle trailer", "damaged bundle trailer"},
      {"no packed configuration", std::nullopt, std::nullopt, "sem a configuração empacotada"},
      {"not TOML", "[update\npubkey = ", std::nullopt, "configuração empacotada ilegível"},
      {"not UTF-8", "[update]\nchannel = \"\xff\"\n", std::nullopt, "configuração empacotada ilegível"},
  };
  vtest::write_file(home.config_dir() / "launcher.toml", "[update]\nbase_url = \"http://127.0.0.1:1\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(resources / "config.example.toml");
    if (c.packed) vtest::write_file(resources / "config.example.toml", *c.packed);
    runmode::override_for_tests(true, resources.path(), c.bundle_failure);
    auto cfg = config::load();
    EXPECT_EQ(cfg.base_url, "http://127.0.0.1:1");
    if (c.reason.empty()) {
      EXPECT_EQ(cfg.source().refuse_reason, "");
      continue;
    }
    try {
      vintaro_launcher::updater::fetch_manifest(cfg.source());
      ADD_FAILURE() << "fetch was not refused";
    } catch (const vintaro_launcher::net::NetError& e) {
      EXPECT_EQ(e.kind(), vintaro_launcher::net::ErrorKind::io);  // not unreachable: nothing was tried
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST_F(ConfigTest, OverlayRules) {
  struct Case {
    std::string toml;
    std::function<void(const config::Config&)> check;
  };
  const std::vector<Case> cases{
      {"[update]\nchannel = \"beta\"\n",
       [](auto& c) {
         EXPECT_EQ(c.channel, "beta");
         EXPECT_EQ(c.base_url, "http://127.0.0.1:8091");
         EXPECT_TRUE(c.allow_self_update);
       }},
      {"[update]\nbase_url = \"\"\nchannel = 7\n",
       [](auto& c) {
         EXPECT_EQ(c.base_url, "http://127.0.0.1:8091");
         EXPECT_EQ(c.channel, "7");
       }},
      {"[update]\nchannel = 0\n", [](auto& c) { EXPECT_EQ(c.channel, "dev"); }},
      {"[update]\nallow_self_update = 0\n", [](auto& c) { EXPECT_FALSE(c.allow_self_update); }},
      {"[update]\nallow_self_update = \"false\"\n", [](auto& c) { EXPECT_TRUE(c.allow_self_update); }},
      {"[update]\nallow_self_update = []\n", [](auto& c) { EXPECT_FALSE(c.allow_self_update); }},
      {"[update]\nallow_self_update = 1979-05-27\n", [](auto& c) { EXPECT_TRUE(c.allow_self_update); }},
      {"[update]\nallow_self_update = 0.0\n", [](auto& c) { EXPECT_FALSE(c.allow_self_update); }},
      {"[update]\npoll_seconds = \" 90 \"\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 90); }},
      {"[update]\npoll_seconds = \"1m\"\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 60); }},
      {"[update]\npoll_seconds = true\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 1); }},
      {"[update]\npoll_seconds = 90.9\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 90); }},
      {"[update]\npoll_seconds = -2.5\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, -2); }},
      {"[update]\npoll_seconds = \"-1_000\"\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, -1000); }},
      {"[update]\npoll_seconds = \"1__0\"\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 60); }},
      {"[update]\npoll_seconds = \"_10\"\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 60); }},
      {"[update]\npoll_seconds = nan\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 60); }},
      {"[update]\npoll_seconds = inf\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 60); }},
      {"[update]\npoll_seconds = 0\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 0); }},
      {"[update]\npoll_seconds = \"99999999999999999999\"\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 60); }},
      {"[update]\npoll_seconds = [1]\n", [](auto& c) { EXPECT_EQ(c.poll_seconds, 60); }},
      {"[update]\nparallel_downloads = 1\n", [](auto& c) { EXPECT_EQ(c.source().parallel_downloads, 1); }},
      {"[update]\nparallel_downloads = 16\n", [](auto& c) { EXPECT_EQ(c.source().parallel_downloads, 16); }},
      {"[update]\nparallel_downloads = \" 4 \"\n", [](auto& c) { EXPECT_EQ(c.parallel_downloads, 4); }},
      // Out of range or no whole number: skipped, the default stays.
      {"[update]\nparallel_downloads = 0\n", [](auto& c) { EXPECT_EQ(c.parallel_downloads, 8); }},
      {"[update]\nparallel_downloads = 17\n", [](auto& c) { EXPECT_EQ(c.parallel_downloads, 8); }},
      {"[update]\nparallel_downloads = -3\n", [](auto& c) { EXPECT_EQ(c.parallel_downloads, 8); }},
      {"[update]\nparallel_downloads = \"many\"\n", [](auto& c) { EXPECT_EQ(c.parallel_downloads, 8); }},
      {"[update]\nmax_download_rate = \"2M\"\n",
       [](auto& c) { EXPECT_EQ(c.source().max_download_rate, 2u << 20); }},
      {"[update]\nmax_download_rate = 250000\n", [](auto& c) { EXPECT_EQ(c.max_download_rate, 250000u); }},
      {"[update]\nmax_download_rate = 1.5e3\n", [](auto& c) { EXPECT_EQ(c.max_download_rate, 1500u); }},
      // Unusable: skipped, unlimited stays.
      {"[update]\nmax_download_rate = -1\n", [](auto& c) { EXPECT_EQ(c.max_download_rate, 0u); }},
      {"[update]\nmax_download_rate = \"fast\"\n", [](auto& c) { EXPECT_EQ(c.max_download_rate, 0u); }},
      {"[update]\nmax_download_rate = true\n", [](auto& c) { EXPECT_EQ(c.max_download_rate, 0u); }},
      // Mirrors: a list of texts, in order; anything else in it is skipped.
      {"[update]\nmirrors = [\"https://a.example/v\", 3, \"\", \"https://b.example\"]\n",
       [](auto& c) {
         EXPECT_EQ(c.source().mirrors, (std::vector<std::string>{"https://a.example/v", "https://b.example"}));
       }},
      {"[update]\nmirrors = \"https://a.example\"\n", [](auto& c) { EXPECT_TRUE(c.mirrors.empty()); }},
      {"[update]\npubkey_next = \"\"\n", [](auto& c) { EXPECT_EQ(c.update_pubkey_next, ""); }},
      {"[update]\npubkey_next = 7\npubkey = \"A\"\n",
       [](auto& c) {
         EXPECT_EQ(c.update_pubkey_next, "");
         EXPECT_EQ(c.update_pubkeys(), std::vector<std::string>{"A"});
       }},
      {"[update]\npubkey_next = \"N\"\n",
       [](auto& c) { EXPECT_EQ(c.update_pubkeys(), std::vector<std::string>{"N"}); }},
      {"update = \"x\"\n[paths]\ninstall_dir = \"~/games/v\"\n",
       [](auto& c) {
         EXPECT_EQ(c.channel, "dev");
         EXPECT_EQ(c.install_dir, fs::path(getenv("HOME")) / "games/v");
       }},
      {"[paths]\ninstall_dir = \"rel/dir\"\n", [](auto& c) { EXPECT_EQ(c.install_dir, fs::path("rel/dir")); }},
      {"[paths]\ninstall_dir = \"\"\n",
       [](auto& c) { EXPECT_EQ(c.install_dir, paths::default_install_dir()); }},
      {"[update]\nchannel = \"x\"\n[other]\nplatform = \"windows\"\n",
       [](auto& c) { EXPECT_EQ(c.platform, vtest::kHostPlatform); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    c.check(overlay(c.toml));
  }
}

// A rate in bytes per second, with K, M or G as powers of 1024.
TEST(ConfigRate, ParsesBytesPerSecondWithUnits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"250000", 250000},
      {" 2M ", 2u << 20},
      {"2m", 2u << 20},
      {"2 MB", 2u << 20},
      {"2MiB", 2u << 20},
      {"512k", 512u << 10},
      {"512 KiB", 512u << 10},
      {"1.5M", 3u << 19},
      {"1G", 1u << 30},
      {"100B", 100},
      {"0.5", 0},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"-2M", std::nullopt},
      {"+2M", std::nullopt},
      {"2X", std::nullopt},
      {"2 M B", std::nullopt},
      {"2Mbit", std::nullopt},
      {"1e6", std::nullopt},
      {"99999999999G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::_parse_rate(c.text), c.bytes) << "'" << c.text << "'";
}

TEST(ConfigUrls, JoinWithExactlyOneSlash) {
  config::Config cfg;
  cfg.base_url = "https://cdn.example//";
  cfg.channel = "live";
  cfg.platform = "windows";
  EXPECT_EQ(cfg.manifest_url(), "https://cdn.example/live/windows/manifest.json");
  EXPECT_EQ(cfg.manifest_sig_url(), "https://cdn.example/live/windows/manifest.json.sig");
  EXPECT_EQ(cfg.payload_url("/bin/game.exe"), "https://cdn.example/live/windows/payload/bin/game.exe");
  EXPECT_EQ(cfg.payload_url("a b/%41"), "https://cdn.example/live/windows/payload/a%20b/%2541");
  // Control characters, "$#" and bytes that are not UTF-8 are encoded like any other.
  EXPECT_EQ(cfg.payload_url("\x06" "data/caf\xc3\xa9$#.\xff" "%.txt"),
            "https://cdn.example/live/windows/payload/%06data/caf%C3%A9%24%23.%FF%25.txt");
  EXPECT_EQ(cfg.launcher_download_url("//launcher/v.exe"), "https://cdn.example/live/windows/launcher/v.exe");
}

TEST(PlatformPaths, PerPlatformTables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    platform::Os os;
    Env env;
    std::string data, config;
  };
  const std::vector<Case> cases{
      {platform::Os::linux, {}, "/h/.local/share/vintaro", "/h/.config/vintaro"},
      {platform::Os::linux, {{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}}, "/h/.local/share/vintaro", "/h/.config/vintaro"},
      {platform::Os::linux, {{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "rel"}}, "/d/vintaro", "rel/vintaro"},
      {platform::Os::mac, {{"XDG_DATA_HOME", "/ignored"}}, "/h/Library/Application Support/Vintaro", "/h/.config/vintaro"},
      {platform::Os::mac, {{"XDG_CONFIG_HOME", "/c"}}, "/h/Library/Application Support/Vintaro", "/c/vintaro"},
      {platform::Os::windows, {}, "/h\\AppData\\Local\\Vintaro", "/h\\AppData\\Roaming\\Vintaro"},
      {platform::Os::windows, {{"LOCALAPPDATA", ""}, {"APPDATA", ""}}, "/h\\AppData\\Local\\Vintaro",
       "/h\\AppData\\Roaming\\Vintaro"},
      {platform::Os::windows, {{"LOCALAPPDATA", "C:\\L"}, {"APPDATA", "C:\\R"}}, "C:\\L\\Vintaro", "C:\\R\\Vintaro"},
  };
  for (const auto& c : cases) {
    auto env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    SCOPED_TRACE(platform::os_name(c.os));
    EXPECT_EQ(paths::app_data_dir_for(c.os, env, "/h").string(), c.data);
    EXPECT_EQ(paths::config_dir_for(c.os, env, "/h").string(), c.config);
  }
  EXPECT_EQ(paths::game_executable_name(platform::Os::windows), "vintaro.exe");
  EXPECT_EQ(paths::game_executable_name(platform::Os::mac), "vintaro");
  EXPECT_EQ(paths::game_executable_name(), vtest::kHostGameExecutable);
}

TEST(PlatformPaths, ThisProcessFollowsItsEnvironment) {
  vtest::IsolatedHome home;
  EXPECT_EQ(paths::default_install_dir(), home.data_dir() / "game");
#ifdef _WIN32
  vtest::ScopedEnv env("LOCALAPPDATA", "C:\\srv\\data");
  EXPECT_EQ(paths::default_install_dir(), fs::path("C:\\srv\\data\\Vintaro\\game"));
#else
  vtest::ScopedEnv env("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(paths::default_install_dir(), fs::path("/srv/data/vintaro/game"));
#endif
  EXPECT_EQ(paths::expand_user("~"), home.home());
  EXPECT_EQ(paths::expand_user("~/x"), home.home() / "x");
  EXPECT_EQ(paths::expand_user("~other/x"), fs::path("~other/x"));
  EXPECT_EQ(paths::expand_user("a/~"), fs::path("a/~"));
}

}  // namespace
