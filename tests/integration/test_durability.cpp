// Durability of what the launcher and the publisher put in place, proven on
// the real programs: a preloaded library records every fsync/fdatasync and
// rename in order, and the record must show that
//   - every rename moves a file (or directory) that was synced since it was
//     last renamed, and
//   - after every rename, the directory that holds the new name is synced
//     before the rename that makes it count (the installed marker; the
//     published payload folder and manifest) and before the process ends.
//     Several renames may share one sync of their directory: the publisher
//     puts its files in place in batches.
// The same library stops a program right before a chosen rename, which shows
// the installed marker is replaced in one step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/release/manifest.hpp"

#ifndef VINTARO_SYNC_LOG_LIB  // built only where programs can be preloaded
#define VINTARO_SYNC_LOG_LIB ""
#define VINTARO_PREFS_PROBE ""
#endif

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

struct Event {
  std::string kind;     // "sync", "rename" or "killed"
  std::string thread;   // the calling thread's id
  std::string id;       // the synced or renamed file's device:inode
  std::string dir_id;   // rename: the target directory's device:inode
  std::string from, to;  // rename; `from` is the synced path for "sync"
};

std::vector<Event> read_log(const fs::path& p) {
  std::vector<Event> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
    if (f.empty()) continue;
    if (f[0] == "sync" && f.size() >= 3) out.push_back({"sync", f[1], f[2], "", f.size() > 3 ? f[3] : "", ""});
    else if (f[0] == "rename" && f.size() == 6) out.push_back({"rename", f[1], f[2], f[3], f[4], f[5]});
    else if (f[0] == "killed") out.push_back({"killed", "", "", "", "", ""});
    else ADD_FAILURE() << "unreadable record: " << line;
  }
  return out;
}

// The ordering faults in a record, one text each; empty when there is none.
// A rename to a path that ends in one of `barriers` (the installed marker,
// the published manifest) needs every earlier rename settled.
std::vector<std::string> ordering_faults(const std::vector<Event>& log,
                                         const std::vector<std::string>& barriers = {}) {
  std::vector<std::string> faults;
  std::set<std::string> synced;  // ids synced since they were last renamed
  std::vector<Event> pending;    // renames whose directory is not synced yet
  auto settle_all = [&](const std::string& before) {
    for (const auto& p : pending) faults.push_back("directory of " + p.to + " not synced before " + before);
    pending.clear();
  };
  auto is_barrier = [&](const std::string& to) {
    return std::any_of(barriers.begin(), barriers.end(), [&](const std::string& b) {
      return to.size() >= b.size() && to.compare(to.size() - b.size(), b.size(), b) == 0;
    });
  };
  for (const auto& e : log) {
    if (e.kind == "sync") {
      synced.insert(e.id);
      std::erase_if(pending, [&](const Event& p) { return p.dir_id == e.id; });
    } else if (e.kind == "rename") {
      if (is_barrier(e.to)) settle_all("the rename to " + e.to);
      if (!synced.count(e.id)) faults.push_back("renamed without a sync: " + e.from + " -> " + e.to);
      synced.erase(e.id);
      pending.push_back(e);
    } else if (e.kind == "killed") {
      pending.clear();  // stopped on purpose, before the rename it records
    }
  }
  settle_all("the end");
  return faults;
}

std::vector<std::string> rename_targets(const std::vector<Event>& log) {
  std::vector<std::string> out;
  for (const auto& e : log)
    if (e.kind == "rename") out.push_back(e.to);
  return out;
}

bool has_target_ending(const std::vector<Event>& log, const std::string& end) {
  for (const auto& t : rename_targets(log))
    if (t.size() >= end.size() && t.compare(t.size() - end.size(), end.size(), end) == 0) return true;
  return false;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// The recorder, behind the sanitizer runtime when this build carries one:
// that runtime must be the first library of every program it instruments.
std::string preload_list() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at);
    const std::string name = fs::path(path).filename().string();
    if (name.rfind("libasan.so", 0) == 0 || name.rfind("libtsan.so", 0) == 0)
      return path + ":" + VINTARO_SYNC_LOG_LIB;
  }
  return VINTARO_SYNC_LOG_LIB;
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VINTARO_SYNC_LOG_LIB).empty()) GTEST_SKIP() << "no preloading on this system";
    for (const fs::path& p : {launcher, publisher, packager, fs::path(VINTARO_SYNC_LOG_LIB)})
      if (!fs::exists(p)) GTEST_SKIP() << "build " << p.filename() << " first";
  }

  // Runs argv with the recorder preloaded; the record lands in `log`.
  vselftest::ProgramResult run_recorded(const std::vector<std::string>& argv, const fs::path& log,
                                        std::map<std::string, std::optional<std::string>> env = {}) {
    env["LD_PRELOAD"] = preload_list();
    env["VINTARO_SYNC_LOG"] = log.string();
    env.emplace("VINTARO_LAUNCHER_VERSION", "1.2.0");
    return vselftest::run_program(argv, vselftest::env_with(env));
  }

  // A signed release 2.0.0 of `payload` (relative path -> content) in `www`;
  // returns the public key.
  std::string publish(const std::map<std::string, std::string>& payload, const fs::path& log) {
    for (const auto& [rel, data] : payload) vtest::write_file(work / "payload" / rel, data);
    auto r = run_recorded({publisher.string(), "keygen", "--private", key.string()}, log);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string pubkey = r.out.substr(0, r.out.find('\n'));
    r = run_recorded({publisher.string(), "build", "--payload", (work / "payload").string(), "--out", www.string(),
                      "--channel", "dev", "--platform", "linux", "--game-version", "2.0.0", "--launch", "game",
                      "--key", key.string()},
                     log);
    EXPECT_EQ(r.status, 0) << r.err;
    return pubkey;
  }

  // An install of release 1.0.0: `stale` is a file that 2.0.0 drops.
  void install_v1() {
    vtest::write_file(install_dir / "game", "old game");
    vtest::write_file(install_dir / "stale.txt", "dropped in 2.0.0");
    const std::string files =
        R"([{"path": "game", "sha256": ")" + vselftest::sha256_hex("old game") + R"(", "size": 8},)" +
        R"({"path": "stale.txt", "sha256": ")" + vselftest::sha256_hex("dropped in 2.0.0") + R"(", "size": 16}])";
    vtest::write_file(marker, R"({"version": "1.0.0", "files": )" + files + "}");
  }

  vselftest::ProgramResult update_game(const std::string& base_url, const std::string& pubkey, const fs::path& log,
                                       std::map<std::string, std::optional<std::string>> env = {}) {
    vtest::write_file(cfg, vselftest::launcher_toml(base_url, install_dir, pubkey));
    return run_recorded({launcher.string(), "--update-game", "--config", cfg.string()}, log, env);
  }

  const std::map<std::string, std::string> payload{
      {"game", "#!/bin/sh\necho jogo\n"}, {"data/a.bin", std::string(300000, 'a')}, {"data/deep/b.txt", "b"}};

  vtest::IsolatedHome home;
  vtest::TempDir work;
  fs::path www = work / "www";
  fs::path key = work / "keys/release.pem";
  fs::path install_dir = work / "game";
  fs::path marker = install_dir / ".vintaro_installed.json";
  fs::path cfg = work / "launcher.toml";
  fs::path launcher = vtest::build_dir() / "vintaro-launcher";
  fs::path publisher = vtest::build_dir() / "vintaro-publish";
  fs::path packager = vtest::build_dir() / "vintaro-package";
};

// The checker itself: a rename without a sync, and a rename whose directory
// is never synced, are both found.
TEST(DurabilityRecord, FindsEachOrderingFault) {
  const Event sync_a{"sync", "7", "1:10", "", "/d/a.tmp", ""}, sync_dir{"sync", "7", "1:2", "", "/d", ""};
  const Event rename_a{"rename", "7", "1:10", "1:2", "/d/a.tmp", "/d/a"};
  // A second thread puts b into /e in between.
  const Event sync_b{"sync", "8", "1:11", "", "/e/b.tmp", ""}, sync_e{"sync", "8", "1:3", "", "/e", ""};
  const Event rename_b{"rename", "8", "1:11", "1:3", "/e/b.tmp", "/e/b"};
  const Event sync_m{"sync", "7", "1:12", "", "/d/m.tmp", ""};
  const Event rename_m{"rename", "7", "1:12", "1:2", "/d/m.tmp", "/d/m"};
  // Two files of one batch in /d, their directory synced once.
  const Event sync_c{"sync", "7", "1:13", "", "/d/c.tmp", ""};
  const Event rename_c{"rename", "7", "1:13", "1:2", "/d/c.tmp", "/d/c"};
  const std::vector<std::pair<std::vector<Event>, std::size_t>> cases = {
      {{sync_a, rename_a, sync_dir}, 0},
      {{rename_a, sync_dir}, 1},
      {{sync_a, rename_a}, 1},
      {{sync_a, rename_a, sync_dir, rename_a, sync_dir}, 1},  // a sync counts once
      {{sync_a, sync_b, rename_a, rename_b, sync_e, sync_dir}, 0},
      {{sync_a, sync_b, rename_a, rename_b, sync_dir}, 1},  // /e never synced
      {{sync_a, sync_b, rename_a, rename_b, sync_dir, sync_m, rename_m, sync_e, sync_dir}, 1},  // /e after the marker
      {{sync_a, sync_b, rename_a, rename_b, sync_e, sync_dir, sync_m, rename_m, sync_dir}, 0},
      {{sync_a, sync_c, rename_a, rename_c, sync_dir}, 0},
      {{sync_a, sync_c, rename_a, rename_c, sync_m, rename_m, sync_dir}, 2},  // the batch after the marker
      {{sync_a, rename_a, sync_c, rename_c}, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ordering_faults(cases[i].first, {"/d/m"}).size(), cases[i].second) << "case " << i;
}

TEST_F(Durability, PublisherAndGameUpdateSyncBeforeEveryRename) {
  const fs::path pub_log = work / "publish.log", update_log = work / "update.log";
  const std::string pubkey = publish(payload, pub_log);
  const auto pub = read_log(pub_log);
  EXPECT_EQ(join(ordering_faults(pub, {"/dev/linux/payload", "/dev/linux/manifest.json"})), "");
  // The payload's files go into a staged folder, which then takes the
  // payload's name in one step.
  for (const std::string end : {"/keys/release.pem", "/game", "/data/a.bin", "/data/deep/b.txt", "/dev/linux/payload",
                                "/manifest.json", "/manifest.json.sig"})
    EXPECT_TRUE(has_target_ending(pub, end)) << end << " not renamed into place:\n" << join(rename_targets(pub));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  install_v1();
  vselftest::ReleaseServer server(www);
  auto r = update_game(server.base_url(), pubkey, update_log);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [rel, data] : payload) EXPECT_EQ(vtest::read_file(install_dir / rel), data) << rel;
  EXPECT_FALSE(fs::exists(install_dir / "stale.txt"));

  const auto upd = read_log(update_log);
  EXPECT_EQ(join(ordering_faults(upd, {marker.string()})), "");
  const auto targets = rename_targets(upd);
  ASSERT_FALSE(targets.empty());
  for (const auto& [rel, data] : payload) EXPECT_TRUE(has_target_ending(upd, "/game/" + rel)) << rel;
  EXPECT_EQ(targets.back(), marker.string()) << "the marker is not the last file put in place";
}

TEST_F(Durability, PreferencesAreSyncedBeforeTheRename) {
  const fs::path log = work / "prefs.log";
  for (const std::string lang : {"en", "es"}) {  // created, then replaced
    auto r = run_recorded({VINTARO_PREFS_PROBE, lang}, log);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const auto events = read_log(log);
  EXPECT_EQ(join(ordering_faults(events)), "");
  const auto targets = rename_targets(events);
  ASSERT_EQ(targets.size(), 2u) << join(targets);
  EXPECT_EQ(targets[1], (home.config_dir() / "launcher_prefs.json").string());
}

// A packaged launcher unpacks its bundle, downloads its successor and swaps
// it in, then runs the new image (which unpacks its own bundle).
TEST_F(Durability, BundleAndSelfUpdateSwapSyncBeforeEveryRename) {
  auto package = [&](const std::string& version, const fs::path& out) {
    fs::create_directories(out.parent_path());
    vtest::write_file(work / "packaged.toml", "[update]\nchannel = \"dev\"\n");
    auto r = vselftest::run_program({packager.string(), "--launcher", launcher.string(), "--config",
                                     (work / "packaged.toml").string(), "--out", out.string()},
                                    vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", version}}));
    EXPECT_EQ(r.status, 0) << r.err;
    return vtest::read_file(out);
  };
  const fs::path old_exe = work / "old/vintaro-launcher";
  package("1.0.0", old_exe);
  const std::string new_bytes = package("2.0.0", work / "new/vintaro-launcher");
  vtest::write_file(www / "dev/linux/launcher/vintaro-launcher", new_bytes);
  const json launcher_section = {{"version", "2.0.0"},
                                 {"min_supported", "1.0.0"},
                                 {"self_update", true},
                                 {"download", {{"linux", "launcher/vintaro-launcher"}}},
                                 {"site_url", ""},
                                 {"binary", {{"sha256", vselftest::sha256_hex(new_bytes)}, {"size", new_bytes.size()}}}};
  vselftest::write_release(www, "dev", "linux", vselftest::make_manifest("1.0.0", launcher_section));
  vselftest::ReleaseServer server(www);
  vtest::write_file(cfg, vselftest::launcher_toml(server.base_url(), install_dir));
  fs::create_directories(work / "tmp");

  const fs::path log = work / "selfupdate.log";
  auto r = run_recorded({old_exe.string(), "--config", cfg.string(), "--self-update-now"}, log,
                        {{"VINTARO_LAUNCHER_VERSION", std::nullopt}, {"TMPDIR", (work / "tmp").string()}});
  EXPECT_EQ(r.out, "ok 2.0.0\n") << r.err;
  EXPECT_EQ(vtest::read_file(old_exe), new_bytes);

  const auto events = read_log(log);
  EXPECT_EQ(join(ordering_faults(events)), "");
  EXPECT_TRUE(has_target_ending(events, old_exe.string())) << join(rename_targets(events));
  int bundles = 0;
  for (const auto& t : rename_targets(events))
    if (t.find("/.cache/vintaro/bundle/") != std::string::npos) ++bundles;
  EXPECT_EQ(bundles, 2) << "one bundle per image:\n" << join(rename_targets(events));
}

// Stopped (SIGKILL) or failed right at the rename of the installed marker,
// when its temporary file is complete: the marker still names 1.0.0 while
// every new file is in place, and the next run completes the update.
TEST_F(Durability, MarkerIsReplacedInOneStep) {
  const std::string pubkey = publish(payload, work / "publish.log");
  vselftest::ReleaseServer server(www);
  const fs::path tmp_marker = fs::path(marker.string() + ".tmp");
  struct Case {
    const char* what;
    const char* variable;
    bool temporary_stays;  // a killed process cannot clean up; a failed rename can
  };
  for (const Case& c : {Case{"killed", "VINTARO_SYNC_KILL_AT", true}, Case{"rename fails", "VINTARO_SYNC_FAIL_AT", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_dir);
    install_v1();
    const std::string old_marker = vtest::read_file(marker);

    auto r = update_game(server.base_url(), pubkey, work / "stopped.log", {{c.variable, ".vintaro_installed.json"}});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(vtest::read_file(marker), old_marker);
    for (const auto& [rel, data] : payload) EXPECT_EQ(vtest::read_file(install_dir / rel), data) << rel;
    EXPECT_EQ(fs::exists(tmp_marker), c.temporary_stays);
    if (c.temporary_stays) {
      // Stopped after the temporary marker was complete, before the rename.
      EXPECT_EQ(vintaro_launcher::manifest::parse_text(vtest::read_file(tmp_marker))["version"], "2.0.0");
    }

    r = update_game(server.base_url(), pubkey, work / "finish.log");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vintaro_launcher::manifest::parse_text(vtest::read_file(marker))["version"], "2.0.0");
    EXPECT_FALSE(fs::exists(tmp_marker));
  }
}

}  // namespace
