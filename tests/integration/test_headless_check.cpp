// The --check report of the launcher executable against a local release
// server.
#include <gtest/gtest.h>

#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/bundle.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Handed to the configuration as its key in the remote-server test; with it the launcher goes on
// to make its request, which the proxy can then record.
const std::string KEY = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
// Content of the single "game" file: files() derives its sha256 and size from it and install()
// writes it, so an install matches the published entry unless a test overwrites the file.
const std::string GAME_BYTES = "#!/bin/sh\necho jogo\n";

// The exact text --check prints once a manifest was fetched, so tests compare standard output byte
// for byte, key order and trailing newline included. game_version is pasted raw, so callers pass
// it already quoted, as "\"1.0.0\"", or as null. up_to_date is always the negation of pending:
// pending=true, installed=false gives update_pending true, up_to_date false, installed false.
std::string online_report(const std::string& game_version, const std::string& state, bool pending, bool installed) {
  return "{\n"
         "  \"launcher_version\": \"1.2.0\",\n"
         "  \"online\": true,\n"
         "  \"game_version\": " + game_version + ",\n"
         "  \"launcher_state\": \"" + state + "\",\n"
         "  \"update_pending\": " + (pending ? "true" : "false") + ",\n"
         "  \"up_to_date\": " + (pending ? "false" : "true") + ",\n"
         "  \"installed\": " + (installed ? "true" : "false") + "\n"
         "}\n";
}

// Printed when no usable manifest was obtained: only the launcher version and online false, none
// of the update fields.
const std::string OFFLINE_REPORT =
    "{\n"
    "  \"launcher_version\": \"1.2.0\",\n"
    "  \"online\": false\n"
    "}\n";

// Each test gets its own temporary work directory and isolated home; the release tree under root
// is served by a ReleaseServer the test creates, and install_dir holds what install() puts in
// place.
class HeadlessCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails, since every test runs the built executable as a separate program.
    if (!fs::exists(launcher)) GTEST_SKIP() << "build vintaro-launcher first";
  }

  // A one-entry list whose hash and size match GAME_BYTES, so a release built with it counts as
  // matching an install made by install().
  json files() const {
    return json::array({{{"path", "game"}, {"sha256", vselftest::sha256_hex(GAME_BYTES)}, {"size", GAME_BYTES.size()},
                         {"mode", "0755"}}});
  }

  // Writes the manifest for channel dev and platform linux under root; each later publish replaces
  // what the next check is served.
  void publish(json manifest) { vselftest::write_release(root, "dev", "linux", manifest); }

  // The line with which --check names its configuration file on standard error.
  std::string config_line() const { return "configuração: " + cfg.string() + "\n"; }

  // Installs the release's files and marker as a completed update would.
  void install(const json& manifest) {
    vtest::write_file(install_dir / "game", GAME_BYTES);
    // The marker is the manifest's game section itself, so the install records exactly the version
    // and files the release lists.
    vintaro_launcher::manifest::dump(manifest["game"], install_dir / ".vintaro_installed.json");
  }

  // Rewrites the configuration on each call, so every check runs against the given base URL and
  // key; an empty key yields a configuration without one.
  vselftest::ProgramResult check(const std::string& base_url, const std::string& key = "",
                                 const std::map<std::string, std::optional<std::string>>& extra_env = {}) {
    vtest::write_file(cfg, vselftest::launcher_toml(base_url, install_dir, key));
    std::map<std::string, std::optional<std::string>> env{{"VINTARO_LAUNCHER_VERSION", "1.2.0"}};
    // insert keeps an existing key, so extra_env can add variables but never changes the pinned
    // launcher version 1.2.0 that the reports expect.
    env.insert(extra_env.begin(), extra_env.end());
    return vselftest::run_program({launcher.string(), "--check", "--config", cfg.string()}, vselftest::env_with(env));
  }

  vtest::IsolatedHome home;
  vtest::TempDir work;
  fs::path root = work / "release";
  fs::path install_dir = work / "game";
  fs::path cfg = work / "launcher.toml";
  fs::path launcher = vtest::build_dir() / "vintaro-launcher";
  // The published launcher version equals the running 1.2.0, which the reports show as
  // launcher_state "ok".
  json launcher_ok = {{"version", "1.2.0"}, {"min_supported", "1.0.0"}, {"self_update", true}};
};

TEST_F(HeadlessCheck, ReportsTheUpdateState) {
  fs::create_directories(root);
  vselftest::ReleaseServer server(root);
  struct Case {
    const char* what;
    json manifest;
    bool installed;
    std::string report;
  };
  // An older release with a zero hash and size 3 for the game file; installed with a 3-byte "old"
  // file, it differs from 1.0.0 and leaves an update pending.
  json older = vselftest::make_manifest("0.9.0", launcher_ok, json::array({{{"path", "game"},
                                                                            {"sha256", std::string(64, '0')},
                                                                            {"size", 3}}}));
  json no_version = vselftest::make_manifest("1.0.0", launcher_ok, files());
  // Without a version the report prints game_version as null rather than a string.
  no_version["game"].erase("version");
  // Launcher cases: 1.3.0 with minimum 1.0.0 still admits 1.2.0, giving "soft"; minimum 1.3.0 is
  // above 1.2.0, giving "hard". A release without files leaves nothing pending even when nothing
  // is installed. The non-ASCII version comes back with its letters intact but the tab and quotes
  // escaped.
  const Case cases[] = {
      {"nothing installed", vselftest::make_manifest("1.0.0", launcher_ok, files()), false,
       online_report("\"1.0.0\"", "ok", true, false)},
      {"nothing installed, no files", vselftest::make_manifest("1.0.0", launcher_ok), false,
       online_report("\"1.0.0\"", "ok", false, false)},
      {"up to date", vselftest::make_manifest("1.0.0", launcher_ok, files()), true,
       online_report("\"1.0.0\"", "ok", false, true)},
      {"launcher soft", vselftest::make_manifest("1.0.0", {{"version", "1.3.0"}, {"min_supported", "1.0.0"}}, files()),
       true, online_report("\"1.0.0\"", "soft", false, true)},
      {"launcher hard", vselftest::make_manifest("1.0.0", {{"version", "1.4.0"}, {"min_supported", "1.3.0"}}, files()),
       true, online_report("\"1.0.0\"", "hard", false, true)},
      {"no launcher section", vselftest::make_manifest("1.0.0", nullptr, files()), true,
       online_report("\"1.0.0\"", "ok", false, true)},
      {"game version absent", no_version, true, online_report("null", "ok", false, true)},
      {"game version not ASCII", vselftest::make_manifest("1.0.0-ação\t\"x\"", launcher_ok, files()), true,
       online_report("\"1.0.0-ação\\t\\\"x\\\"\"", "ok", false, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's install, so "installed" depends on this case alone.
    fs::remove_all(install_dir);
    publish(c.manifest);
    if (c.installed) install(c.manifest);
    auto r = check(server.base_url());
    EXPECT_EQ(r.out, c.report);
    // Standard error carries nothing but the configuration line in every case.
    EXPECT_EQ(r.err, config_line()) << "standard error names the configuration file alone";
    EXPECT_EQ(r.status, 0);
  }

  // Installed, and the release differs: an update is pending.
  fs::remove_all(install_dir);
  install(older);
  vtest::write_file(install_dir / "game", "old");
  publish(vselftest::make_manifest("1.0.0", launcher_ok, files()));
  auto r = check(server.base_url());
  EXPECT_EQ(r.out, online_report("\"1.0.0\"", "ok", true, true));
  EXPECT_EQ(r.status, 0);
}

TEST_F(HeadlessCheck, OfflineReport) {
  fs::create_directories(root);
  {
    SCOPED_TRACE("server unreachable");
    // The launcher reports itself offline here and exits with status 1, not 0.
    auto r = check("http://127.0.0.1:9");
    EXPECT_EQ(r.out, OFFLINE_REPORT);
    EXPECT_EQ(r.status, 1);
  }
  {
    SCOPED_TRACE("manifest missing, not JSON, wrong schema");
    vselftest::ReleaseServer server(root);
    // Three failures in turn: root is still empty, then the manifest is HTML, then it has schema
    // 2; each gives the same offline report.
    EXPECT_EQ(check(server.base_url()).out, OFFLINE_REPORT);
    vtest::write_file(root / "dev/linux/manifest.json", "<html>");
    EXPECT_EQ(check(server.base_url()).out, OFFLINE_REPORT);
    json m = vselftest::make_manifest("1.0.0", launcher_ok);
    m["schema"] = 2;
    publish(m);
    auto r = check(server.base_url());
    EXPECT_EQ(r.out, OFFLINE_REPORT);
    EXPECT_EQ(r.status, 1);
  }
}

// A remote release server without a key is refused before any request. The
// launcher is pointed at a proxy (the local server) so that any request it
// did make would be seen there, without leaving this machine; a key turns the
// request on, which shows the proxy would catch it.
TEST_F(HeadlessCheck, RemoteServerWithoutKeyMakesNoRequest) {
  fs::create_directories(root);
  vselftest::ReleaseServer proxy(root);
  // Both spellings of the proxy variables point at the local server and no_proxy is unset, so no
  // request can go around the proxy.
  const std::map<std::string, std::optional<std::string>> via_proxy{
      {"https_proxy", proxy.base_url()}, {"HTTPS_PROXY", proxy.base_url()}, {"http_proxy", proxy.base_url()},
      {"no_proxy", std::nullopt},        {"NO_PROXY", std::nullopt}};
  const std::string remote = "https://releases.vintaro.example";

  auto r = check(remote, "", via_proxy);
  EXPECT_EQ(r.out, OFFLINE_REPORT);
  EXPECT_EQ(r.status, 1);
  // With no key the refusal happens before any connection, so the proxy saw nothing.
  EXPECT_TRUE(proxy.requests().empty());

  r = check(remote, KEY, via_proxy);
  EXPECT_EQ(r.out, OFFLINE_REPORT);
  // With a key the request reaches the proxy and names the remote host, while the output stays the
  // offline report.
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_NE(proxy.requests()[0].find("releases.vintaro.example"), std::string::npos);
}

// A packaged launcher that cannot read the configuration packed into it has
// lost its key: it makes no request, even to a loopback server that an
// unsigned release on it would satisfy, and whatever the user's file says.
TEST_F(HeadlessCheck, PackagedLauncherWithoutItsPackedConfigurationMakesNoRequest) {
  namespace bundle = vintaro_launcher::bundle;
  fs::create_directories(root);
  publish(vselftest::make_manifest("1.0.0", launcher_ok, files()));
  vselftest::ReleaseServer server(root);
  struct Case {
    const char* what;
    std::optional<std::string> packed;  // config.example.toml in the bundle
    bool fetches;
  };
  const std::vector<Case> cases{
      {"packed configuration without a key", "[update]\nchannel = \"dev\"\n", true},
      {"no packed configuration", std::nullopt, false},
      {"packed configuration that is not TOML", "[update\nchannel = ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bundle's own version file, not the environment, names the launcher version, since the
    // variable is unset for this run.
    std::vector<bundle::File> files{{"launcher_version.txt", "1.2.0\n"}, {"VERSION", "1.2\n"}};
    if (c.packed) files.push_back({"config.example.toml", *c.packed});
    const fs::path exe = work / "packaged";
    // The packaged program is the launcher's bytes followed by the encoded bundle.
    vtest::write_file(exe, vtest::read_file(launcher) + bundle::encode(files));
    fs::permissions(exe, fs::perms::owner_all);
    // The server lives across cases, so each case compares against the count taken before its own
    // run.
    const std::size_t before = server.requests().size();
    vtest::write_file(cfg, vselftest::launcher_toml(server.base_url(), install_dir));
    auto r = vselftest::run_program({exe.string(), "--check", "--config", cfg.string()},
                                    vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", std::nullopt}}));
    // Only the readable packed configuration without a key fetches; the report then shows 1.0.0
    // pending and nothing installed.
    if (c.fetches) {
      EXPECT_EQ(r.out, online_report("\"1.0.0\"", "ok", true, false)) << r.err;
      EXPECT_GT(server.requests().size(), before);
    } else {
      EXPECT_EQ(r.out, OFFLINE_REPORT) << r.err;
      EXPECT_EQ(server.requests().size(), before);
    }
  }
}

// Failures that are neither a report nor "offline": one line on standard
// error after the configuration's, no report, status 1.
TEST_F(HeadlessCheck, FailuresOutsideTheReport) {
  fs::create_directories(root);
  {
    SCOPED_TRACE("manifest path outside the install directory");
    vselftest::ReleaseServer server(root);
    // A file entry whose path climbs out of the install directory.
    publish(vselftest::make_manifest(
        "1.0.0", launcher_ok, json::array({{{"path", "../escape"}, {"sha256", std::string(64, 'a')}, {"size", 1}}})));
    auto r = check(server.base_url());
    EXPECT_EQ(r.out, "");
    // Refused by the path gate while the plan is computed, not read as an
    // unreadable manifest or install.
    EXPECT_EQ(r.err, config_line() + "check-failed: o manifest foi recusado ao comparar com a instalação\n");
    EXPECT_EQ(r.status, 1);
  }
  {
    SCOPED_TRACE("manifest body cut off");
    publish(vselftest::make_manifest("1.0.0", launcher_ok));
    vselftest::ReleaseServer server(root, -1, {}, /*cut_manifest=*/true);
    auto r = check(server.base_url());
    EXPECT_EQ(r.out, "");
    // Standard error must be the configuration line followed by exactly one line starting with
    // "check-failed: ", and it must not reveal the server's address.
    ASSERT_EQ(r.err.rfind(config_line(), 0), 0u) << r.err;
    const std::string failure = r.err.substr(config_line().size());
    EXPECT_EQ(failure.rfind("check-failed: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(failure.begin(), failure.end(), '\n'), 1);
    EXPECT_EQ(r.err.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
