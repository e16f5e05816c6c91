// Releases served by more than one server, and releases offered to a share
// of installations: which server gives the manifest, how a file that one
// server fails comes from the next, the manifest's own mirrors, and the
// staged rollout as the launcher executable carries it out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/updater.hpp"

namespace fs = std::filesystem;
namespace u = vintaro_launcher::updater;
namespace release = vintaro_launcher::release;
using json = nlohmann::ordered_json;
using vintaro_launcher::config::Config;
using namespace std::chrono_literals;

namespace {

// Where no server listens.
const std::string NO_SERVER = "http://127.0.0.1:9";

class Mirrors : public ::testing::Test {
 public:
  void SetUp() override {
    if (!fs::exists(publisher) || !fs::exists(launcher)) GTEST_SKIP() << "build vintaro-publish and vintaro-launcher first";
    const auto made = tool({"keygen", "--private", (tmp / "key.pem").string(), "--public", (tmp / "key.pub").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    pubkey = vtest::read_file(tmp / "key.pub");
    while (!pubkey.empty() && (pubkey.back() == '\n' || pubkey.back() == '\r')) pubkey.pop_back();
    files["game"] = "#!/bin/sh\nexit 0\n";
    files["data/big.bin"] = vtest::game_like(3u << 20, 7);  // chunked in the store
    for (int i = 0; i < 24; ++i) files["data/small/" + std::to_string(i) + ".txt"] = vtest::game_like(3000 + 41 * i, 20 + i);
  }

  static vintaro_launcher::proc::RunResult tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{publisher.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vintaro_launcher::proc::run_capture(argv, 120s);
  }

  // Publishes the payload as `version` into `out`, signed.
  void publish(const std::string& version, const fs::path& out, const std::vector<std::string>& extra = {}) {
    fs::remove_all(tmp / "payload");
    for (const auto& [path, content] : files) vtest::write_file(tmp / "payload" / path, content);
    std::vector<std::string> args{"build",          "--payload", (tmp / "payload").string(), "--out", out.string(),
                                  "--channel",      "dev",       "--platform",               "linux", "--game-version",
                                  version,          "--launch",  "game",                     "--key", (tmp / "key.pem").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The primary server's tree: a copy of the mirror's.
  void copy_to_primary() {
    fs::remove_all(primary);
    fs::copy(www, primary, fs::copy_options::recursive);
  }

  // Every file of the primary's store and payload/, removed or changed.
  void damage_primary_objects(bool remove) {
    std::vector<fs::path> victims;
    for (const auto& e : fs::recursive_directory_iterator(primary)) {
      const std::string p = e.path().generic_string();
      if (e.is_regular_file() && (p.find("/store/") != std::string::npos || p.find("/payload/") != std::string::npos))
        victims.push_back(e.path());
    }
    for (const auto& p : victims) {
      if (remove) {
        fs::remove(p);
        continue;
      }
      std::string bytes = vtest::read_file(p);
      for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] ^= 0x5a;  // the same size, other bytes
      vtest::write_file(p, bytes);
    }
  }

  Config config(const std::string& base, const std::vector<std::string>& mirrors) const {
    Config c;
    c.base_url = base;
    c.channel = "dev";
    c.platform = "linux";
    c.install_dir = inst;
    c.update_pubkey = pubkey;
    c.mirrors = mirrors;
    return c;
  }

  std::string toml(const std::string& base, const std::vector<std::string>& mirrors) const {
    std::string text = vselftest::launcher_toml(base, inst, pubkey);
    std::string list;
    for (const auto& m : mirrors) list += (list.empty() ? "\"" : ", \"") + m + "\"";
    return text.replace(text.find("[paths]"), 0, "mirrors = [" + list + "]\n");
  }

  vselftest::ProgramResult run(const std::string& base, const std::vector<std::string>& mirrors,
                               const std::string& mode = "--update-game") const {
    vtest::write_file(tmp / "launcher.toml", toml(base, mirrors));
    return vselftest::run_program({launcher.string(), mode, "--config", (tmp / "launcher.toml").string()},
                                  vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", "1.2.0"}}));
  }

  void expect_installed(const std::string& version) const {
    for (const auto& [path, content] : files) EXPECT_TRUE(vtest::read_file(inst / path) == content) << path;
    const json marker = json::parse(vtest::read_file(inst / ".vintaro_installed.json"));
    EXPECT_EQ(marker.value("version", ""), version);
  }

  static std::size_t count(const std::vector<std::string>& requests, const std::string& what) {
    std::size_t n = 0;
    for (const auto& line : requests) n += line.find(what) != std::string::npos;
    return n;
  }

  static inline const fs::path publisher = vtest::build_dir() / "vintaro-publish";
  static inline const fs::path launcher = vtest::build_dir() / "vintaro-launcher";
  vtest::IsolatedHome home;
  vtest::TempDir tmp;
  fs::path www = tmp / "www";          // the mirror's tree
  fs::path primary = tmp / "primary";  // the primary server's tree
  fs::path inst = tmp / "inst";
  std::string pubkey;
  std::map<std::string, std::string> files;
};

// Which failures of the primary server hand the manifest to a mirror, and
// that a primary that answers is never passed over.
TEST_F(Mirrors, TheManifestComesFromTheFirstServerThatGivesAnAcceptableRelease) {
  publish("1.1.0", www);
  vselftest::ReleaseServer mirror(www, {"--ranges"});
  struct Case {
    const char* what;
    std::function<void(Mirrors&)> primary_tree;  // nullptr: no server at all
    std::vector<std::string> mirrors_before;     // configured ahead of the working mirror
    std::string version;                         // of the release accepted
    bool from_mirror;
  };
  const std::vector<Case> cases{
      {"no server", nullptr, {}, "1.1.0", true},
      {"error status for the manifest",
       [](Mirrors& t) {
         t.copy_to_primary();
         fs::remove(t.primary / "dev/linux/manifest.json");
       },
       {},
       "1.1.0",
       true},
      {"bad signature",
       [](Mirrors& t) {
         t.copy_to_primary();
         vtest::write_file(t.primary / "dev/linux/manifest.json.sig", std::string(86, 'A') + "==\n");
       },
       {},
       "1.1.0",
       true},
      {"an older signed release at the primary still wins",
       [](Mirrors& t) {
         fs::remove_all(t.primary);
         t.publish("1.0.0", t.primary);
       },
       {},
       "1.0.0",
       false},
      {"a mirror over plain HTTP to a remote host is refused, the next one used", nullptr,
       {"http://mirror.example.invalid"}, "1.1.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<vselftest::ReleaseServer> main_server;
    std::string base = NO_SERVER;
    if (c.primary_tree) {
      c.primary_tree(*this);
      main_server.emplace(primary);
      base = main_server->base_url();
    }
    std::vector<std::string> mirrors = c.mirrors_before;
    mirrors.push_back(mirror.base_url());
    release::Source src = config(base, mirrors).source();
    std::vector<std::string> notes;
    src.note = [&notes](const std::string& text) { notes.push_back(text); };
    const auto asked_before = mirror.requests().size();
    const release::Release rel = u::fetch_manifest(src);
    EXPECT_EQ(rel.game.version.value_or(""), c.version);
    ASSERT_FALSE(rel.hosts.empty());
    EXPECT_EQ(rel.hosts.front(), c.from_mirror ? mirror.base_url() : base);
    EXPECT_EQ(mirror.requests().size() > asked_before, c.from_mirror) << "a mirror is asked only when needed";
    if (c.from_mirror) {
      // The log names each server left out, and why.
      std::string all;
      for (const auto& n : notes) all += n + "\n";
      EXPECT_NE(all.find(base), std::string::npos) << all;
      for (const auto& m : c.mirrors_before) EXPECT_NE(all.find(m + " recusado"), std::string::npos) << all;
    } else {
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(rel.hosts, (std::vector<std::string>{base, mirror.base_url()}));
    }
  }
}

// The launcher executable installs the exact release from the mirror
// whichever way the primary fails it: the manifest, or the files.
TEST_F(Mirrors, AnInstallIsExactFromTheMirrorWhateverThePrimaryFails) {
  publish("1.0.0", www);
  vselftest::ReleaseServer mirror(www, {"--ranges"});
  struct Case {
    const char* what;
    std::function<void(Mirrors&)> primary_tree;  // nullptr: no server at all
  };
  const std::vector<Case> cases{
      {"no server", nullptr},
      {"error status for the manifest",
       [](Mirrors& t) {
         t.copy_to_primary();
         fs::remove(t.primary / "dev/linux/manifest.json");
       }},
      {"objects missing",
       [](Mirrors& t) {
         t.copy_to_primary();
         t.damage_primary_objects(true);
       }},
      {"objects of other bytes",
       [](Mirrors& t) {
         t.copy_to_primary();
         t.damage_primary_objects(false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(inst);
    std::optional<vselftest::ReleaseServer> main_server;
    std::string base = NO_SERVER;
    if (c.primary_tree) {
      c.primary_tree(*this);
      main_server.emplace(primary, std::vector<std::string>{"--ranges"});
      base = main_server->base_url();
    }
    const auto r = run(base, {mirror.base_url()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok 1.0.0\n");
    expect_installed("1.0.0");
    // The primary is named with why it was left out.
    EXPECT_NE(r.err.find(base), std::string::npos) << r.err;
    if (main_server) {
      // A server that failed twice is asked nothing more: at most one
      // failed request per parallel download beyond those two.
      const auto asked = main_server->requests();
      EXPECT_LE(count(asked, "/store/") + count(asked, "/payload/"), 2u * (2 + 8)) << asked.size();
    }
  }
}

// A studio adds a server in the release itself: a launcher configured with
// one server only takes what that server fails from the manifest's mirror.
TEST_F(Mirrors, TheManifestsOwnMirrorsServeItsFiles) {
  vselftest::ReleaseServer mirror(www, {"--ranges"});
  publish("1.0.0", www, {"--mirror", "https://cdn.example.invalid/vintaro", "--mirror", mirror.base_url()});
  const json m = vintaro_launcher::manifest::load(www / "dev/linux/manifest.json");
  EXPECT_EQ(m["mirrors"], json::array({"https://cdn.example.invalid/vintaro", mirror.base_url()}));
  copy_to_primary();
  damage_primary_objects(true);
  vselftest::ReleaseServer main_server(primary, {"--ranges"});
  const auto r = run(main_server.base_url(), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok 1.0.0\n");
  expect_installed("1.0.0");
  EXPECT_GT(count(mirror.requests(), "/store/"), 0u);
  EXPECT_EQ(count(mirror.requests(), "manifest.json"), 0u) << "configured servers come first";
}

// The rule over many installations: at 10 %, 10 +- 1 % of them are offered
// the release; raising the share to 20 % keeps every one of those; 0 halts
// it for all, 100 offers it to all.
TEST(RolloutRule, SharesOfManyInstallations) {
  std::mt19937_64 gen(20261217);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> draws(10000);
  for (double& d : draws) d = uniform(gen);
  std::size_t at10 = 0, at20 = 0, at0 = 0, at100 = 0, lost = 0;
  for (const double d : draws) {
    const bool ten = release::rollout_offers(10, d), twenty = release::rollout_offers(20, d);
    at10 += ten;
    at20 += twenty;
    lost += ten && !twenty;
    at0 += release::rollout_offers(0, d);
    at100 += release::rollout_offers(100, d);
  }
  EXPECT_GE(at10, 900u);
  EXPECT_LE(at10, 1100u);
  EXPECT_EQ(lost, 0u);
  EXPECT_GE(at20, 1900u);
  EXPECT_LE(at20, 2100u);
  EXPECT_EQ(at0, 0u);
  EXPECT_EQ(at100, draws.size());
  // The edges of the draw's range.
  EXPECT_TRUE(release::rollout_offers(1, 0.0));
  EXPECT_FALSE(release::rollout_offers(99, 0.99));
  EXPECT_TRUE(release::rollout_offers(100, 0.9999999));
}

// The optional members as a manifest may hold them: only their written form
// counts, anything else is as if absent.
TEST(RolloutRule, OptionalMembersAreReadLeniently) {
  struct Case {
    json manifest;
    std::optional<int> percent;
    std::vector<std::string> mirrors;
  };
  const std::vector<Case> cases{
      {json::object(), std::nullopt, {}},
      {{{"rollout", {{"percent", 10}}}}, 10, {}},
      {{{"rollout", {{"percent", 0}}}}, 0, {}},
      {{{"rollout", {{"percent", 100}}}}, 100, {}},
      {{{"rollout", {{"percent", 101}}}}, std::nullopt, {}},
      {{{"rollout", {{"percent", -1}}}}, std::nullopt, {}},
      {{{"rollout", {{"percent", 12.5}}}}, std::nullopt, {}},
      {{{"rollout", {{"percent", "10"}}}}, std::nullopt, {}},
      {{{"rollout", 10}}, std::nullopt, {}},
      {{{"mirrors", {"https://a.example", 3, "", "https://b.example"}}}, std::nullopt, {"https://a.example", "https://b.example"}},
      {{{"mirrors", "https://a.example"}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest.dump());
    EXPECT_EQ(release::read_rollout(c.manifest), c.percent);
    EXPECT_EQ(release::read_mirrors(c.manifest), c.mirrors);
  }
}

// A staged release as the launcher executable meets it: an installed game
// that the draw leaves out keeps its release (--update-game and --check say
// so), a new player gets the release, and a draw inside the share updates.
TEST_F(Mirrors, AStagedReleaseHoldsBackOnlyInstalledGamesOutsideItsShare) {
  vselftest::ReleaseServer server(www, {"--ranges"});
  publish("1.0.0", www);
  auto r = run(server.base_url(), {});
  ASSERT_EQ(r.out, "ok 1.0.0\n") << r.err;

  files["data/small/0.txt"] = "changed in 1.1.0";
  publish("1.1.0", www, {"--rollout", "0"});
  r = run(server.base_url(), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok 1.0.0\n");
  EXPECT_NE(r.err.find("1.1.0"), std::string::npos) << "the human line says why: " << r.err;
  const auto check = run(server.base_url(), {}, "--check");
  const json report = json::parse(check.out);
  EXPECT_EQ(report["update_pending"], false) << check.out;
  EXPECT_EQ(report["game_version"], "1.0.0");
  EXPECT_NE(vtest::read_file(inst / "data/small/0.txt"), files["data/small/0.txt"]);
  // The draw is kept with the preferences, the same from run to run.
  const json prefs = json::parse(vtest::read_file(home.config_dir() / "launcher_prefs.json"));
  ASSERT_TRUE(prefs.contains("rollout_draw"));

  // A player with nothing installed gets it.
  const fs::path kept = tmp / "kept";
  fs::rename(inst, kept);
  r = run(server.base_url(), {});
  EXPECT_EQ(r.out, "ok 1.1.0\n") << r.err;
  expect_installed("1.1.0");
  fs::remove_all(inst);
  fs::rename(kept, inst);

  // An installation whose draw falls in the share is offered the release.
  publish("1.2.0", www, {"--rollout", "10"});
  json drawn = prefs;
  drawn["rollout_draw"] = 0.05;
  vtest::write_file(home.config_dir() / "launcher_prefs.json", drawn.dump());
  r = run(server.base_url(), {});
  EXPECT_EQ(r.out, "ok 1.2.0\n") << r.err;
  expect_installed("1.2.0");
}

}  // namespace
