// Headless self-update end to end: real packaged launchers, a local release
// server, and the swap of the running executable in the same process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using vselftest::ProgramResult;

namespace {

// Download path relative to the channel and platform directory; publish stores the served bytes
// under it and names it as download.linux, so request lines can be counted by matching
// "/dev/linux/" plus this path.
const std::string DL_REL = "launcher/vintaro-launcher";

// Reads a /proc entry of the child process; cmdline and environ come back as NUL-terminated
// records for split_nul.
std::string proc_file(pid_t pid, const char* name) { return vtest::read_file(fs::path("/proc") / std::to_string(pid) / name); }

// Splits NUL-terminated records, dropping any text after the last NUL, so "a\0b\0" gives {"a",
// "b"} and a string with no NUL gives an empty vector.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Counts lines holding the text anywhere, not only as a prefix; used both on environment entries
// and on the server's request lines.
long count_containing(const std::vector<std::string>& lines, const std::string& what) {
  long n = 0;
  for (const auto& l : lines)
    if (l.find(what) != std::string::npos) ++n;
  return n;
}

// Each test gets an isolated home and a work directory holding the release tree (root), the
// directory of the executable under test and a temporary directory.
class SelfUpdate : public ::testing::Test {
 protected:
  // Skips instead of failing when the development launcher or the packaging tool is not built.
  void SetUp() override {
    if (!fs::exists(dev_launcher) || !fs::exists(vtest::build_dir() / "vintaro-package"))
      GTEST_SKIP() << "build vintaro-launcher and vintaro-package first";
    fs::create_directories(root);
    // work/old is meant to hold only the executable, so tests can check by entry count that
    // nothing was staged beside it.
    fs::create_directories(work / "old");
    fs::create_directories(work / "tmp");
  }

  // A packaged copy of the development launcher that reports `version`.
  std::string package(const std::string& version, const fs::path& out) {
    // Runs the packaging tool on the development launcher with a dev-channel config, stamping the
    // version through VINTARO_LAUNCHER_VERSION, and returns the packaged bytes so tests can
    // compare old and new images.
    fs::create_directories(out.parent_path());
    vtest::write_file(work / "packaged.toml", "[update]\nchannel = \"dev\"\n");
    auto r = vselftest::run_program({(vtest::build_dir() / "vintaro-package").string(), "--launcher",
                                     dev_launcher.string(), "--config", (work / "packaged.toml").string(), "--out",
                                     out.string()},
                                    vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", version}}));
    EXPECT_EQ(r.status, 0) << r.err;
    return vtest::read_file(out);
  }

  // Publishes `served` as the launcher download of a release that names
  // `newest` (and `sha` as its digest, the real one when empty).
  void publish(const std::string& newest, const std::string& served, std::string sha = "",
               const std::string& min_supported = "1.0.0") {
    // An empty sha means the true digest of served; tests pass another digest to force a mismatch.
    if (sha.empty()) sha = vselftest::sha256_hex(served);
    // The served file goes into the same root/dev/linux tree that write_release writes the
    // manifest into.
    vtest::write_file(root / "dev/linux" / DL_REL, served);
    // size is always the real length of served, even with a wrong sha, so only the digest
    // disagrees.
    json launcher = {{"version", newest},
                     {"min_supported", min_supported},
                     {"self_update", true},
                     {"download", {{"linux", DL_REL}}},
                     {"site_url", ""},
                     {"binary", {{"sha256", sha}, {"size", served.size()}}}};
    // The manifest's own version argument stays "1.0.0"; only the launcher block carries newest.
    vselftest::write_release(root, "dev", "linux", vselftest::make_manifest("1.0.0", launcher));
  }

  // Rewrites the same launcher.toml on each call, so the last base_url given wins.
  fs::path config_for(const std::string& base_url) {
    fs::path cfg = work / "launcher.toml";
    vtest::write_file(cfg, vselftest::launcher_toml(base_url, work / "game"));
    return cfg;
  }

  // Unsets VINTARO_LAUNCHER_VERSION so packaged copies report their stamped version, and unsets
  // the hop counter; sets one variable under each of the first two reserved prefixes, which the
  // swapped process must no longer carry, a marker that must survive, and TMPDIR. Needs at least
  // two reserved prefixes.
  std::map<std::string, std::string> launcher_env(const fs::path& tmpdir) {
    const auto& reserved = vintaro_launcher::runmode::reserved_env_prefixes();
    return vselftest::env_with({{"VINTARO_LAUNCHER_VERSION", std::nullopt},
                                {"VINTARO_SELFUPDATE_HOPS", std::nullopt},
                                {reserved[0] + "STATE", "from-bootstrap"},
                                {reserved[1] + "DIR", "/nonexistent"},
                                {"VINTARO_TEST_MARK", "kept"},
                                {"TMPDIR", tmpdir.string()}});
  }

  // root, old_exe and dev_launcher are derived after work and home in declaration order, so the
  // temporary directory exists before paths are built from it.
  vtest::IsolatedHome home;
  vtest::TempDir work;
  fs::path root = work / "release";
  fs::path old_exe = work / "old/vintaro-launcher";
  fs::path dev_launcher = vtest::build_dir() / "vintaro-launcher";
};

// The swap on the same file system as the temporary directory, and across
// file systems (a tmpfs), where the new file is first staged beside the
// executable.
TEST_F(SelfUpdate, SwapsInPlaceAndContinuesInTheSameProcess) {
  // Each variant runs the whole swap with a different TMPDIR.
  struct Variant {
    const char* name;
    fs::path tmpdir;
  };
  std::vector<Variant> variants{{"same file system", work / "tmp"}};
  // Holds a temporary directory on /dev/shm only when that is another device.
  std::optional<vtest::TempDir> shm;
  struct stat a {}, b {};
  // Equal st_dev values, or a failed stat, leave only the same-file-system variant.
  if (stat("/dev/shm", &a) == 0 && stat(work.path().c_str(), &b) == 0 && a.st_dev != b.st_dev) {
    // TMPDIR points at /dev/shm only while shm is constructed, so that TempDir is created there.
    vtest::ScopedEnv tmp("TMPDIR", "/dev/shm");
    shm.emplace();
    variants.push_back({"other file system", shm->path()});
  }

  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    // Packaged again in each variant, which resets the old executable to 1.0.0 after the previous
    // variant left 2.0.0 in its place.
    const std::string old_bytes = package("1.0.0", old_exe);
    const std::string new_bytes = package("2.0.0", work / "build2/vintaro-launcher");
    ASSERT_NE(old_bytes, new_bytes);
    publish("2.0.0", new_bytes);

    vtest::TempDir hold;
    // With hold_after of 1 and the hold directory, the server serves the first manifest request
    // and holds the next; the test waits for hold/held and later writes hold/release.
    vselftest::ReleaseServer server(root, /*hold_after=*/1, hold.path());
    const fs::path cfg = config_for(server.base_url());
    // After the swap the process's cmdline must equal this argv exactly.
    const std::vector<std::string> argv{old_exe.string(), "--config", cfg.string(), "--self-update-now"};
    vselftest::Program run(argv, launcher_env(v.tmpdir));

    // The second manifest request comes from the new image: it is held
    // until the process has been inspected.
    ASSERT_TRUE(vselftest::wait_for_path(hold / "held", 60)) << "no second manifest request";
    // The same pid is inspected after the new image has started, so the new image replaced the
    // running process rather than starting a separate one.
    const pid_t pid = run.pid();
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe"), old_exe);  // the new file, not "(deleted)"
    // Arguments are carried over unchanged into the new image.
    EXPECT_EQ(split_nul(proc_file(pid, "cmdline")), argv);
    const auto env = split_nul(proc_file(pid, "environ"));
    // launcher_env unsets the hop counter, so exactly one entry with value 1 shows one swap.
    EXPECT_EQ(count_containing(env, "VINTARO_SELFUPDATE_HOPS=1"), 1);
    EXPECT_EQ(count_containing(env, "VINTARO_TEST_MARK=kept"), 1);
    // No variable under any reserved prefix reaches the new image.
    for (const auto& prefix : vintaro_launcher::runmode::reserved_env_prefixes())
      EXPECT_EQ(count_containing(env, prefix), 0) << prefix;
    // Lets the held manifest request go on so the new image can finish.
    vtest::write_file(hold / "release", "");

    ProgramResult r = run.wait();
    EXPECT_EQ(r.out, "ok 2.0.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vtest::read_file(old_exe), new_bytes);
    struct stat st {};
    ASSERT_EQ(stat(old_exe.c_str(), &st), 0);
    // The 07777 mask also checks that no setuid, setgid or sticky bit is set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Nothing staged is left beside the executable; the private temporary
    // directory is empty.
    EXPECT_EQ(std::distance(fs::directory_iterator(work / "old"), fs::directory_iterator()), 1);
    // The launcher's private directories are found in TMPDIR by the "vintaro-launcher-" prefix;
    // exactly one is expected, empty and with mode 0700.
    std::vector<fs::path> tmps;
    for (const auto& e : fs::directory_iterator(v.tmpdir))
      if (e.path().filename().string().rfind("vintaro-launcher-", 0) == 0) tmps.push_back(e.path());
    ASSERT_EQ(tmps.size(), 1u);
    EXPECT_TRUE(fs::is_empty(tmps[0]));
    ASSERT_EQ(stat(tmps[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Exactly one download: no retry and no second fetch by the new image.
    EXPECT_EQ(count_containing(server.requests(), "/dev/linux/" + DL_REL), 1);
    // Removed so the rerun below starts without a leftover private directory.
    fs::remove_all(tmps[0]);

    // The next run finds itself current and downloads nothing.
    r = vselftest::run_program(argv, launcher_env(v.tmpdir));
    EXPECT_EQ(r.out, "ok 2.0.0\n");
    EXPECT_EQ(r.status, 0);
    // Still one download in total: the rerun fetched only the manifest.
    EXPECT_EQ(count_containing(server.requests(), "/dev/linux/" + DL_REL), 1);
  }
}

// A digest mismatch ends with exit 3 and self-update-failed, the old bytes intact, one download
// attempt and nothing left beside the executable.
TEST_F(SelfUpdate, WrongDigestFailsAndKeepsTheOldExecutable) {
  const std::string old_bytes = package("1.0.0", old_exe);
  const std::string new_bytes = package("2.0.0", work / "build2/vintaro-launcher");
  // The digest of other text never matches new_bytes.
  publish("2.0.0", new_bytes, vselftest::sha256_hex("something else"));
  vselftest::ReleaseServer server(root);
  auto r = vselftest::run_program({old_exe.string(), "--config", config_for(server.base_url()).string(),
                                   "--self-update-now"},
                                  launcher_env(work / "tmp"));
  EXPECT_EQ(r.err, "self-update-failed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(vtest::read_file(old_exe), old_bytes);
  EXPECT_EQ(count_containing(server.requests(), "/dev/linux/" + DL_REL), 1);
  // One entry: only the untouched executable.
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "old"), fs::directory_iterator()), 1);
}

// A download that broke off left its part in its private directory: the
// next self-update continues it there and creates no other directory. A
// directory that others may enter is never taken for one.
TEST_F(SelfUpdate, ResumesTheDownloadAnEarlierOneLeft) {
  package("1.0.0", old_exe);
  const std::string new_bytes = package("2.0.0", work / "build2/vintaro-launcher");
  publish("2.0.0", new_bytes);
  // The server is started with "--ranges" so the partial file can be continued instead of fetched
  // whole.
  vselftest::ReleaseServer server(root, std::vector<std::string>{"--ranges"});
  const fs::path tmp = work / "tmp";
  // Mode 0755 makes this directory enterable by others, so its part must be left alone.
  const fs::path open_dir = tmp / "vintaro-launcher-open";
  const fs::path kept_dir = tmp / "vintaro-launcher-kept";
  // Both directories get the first half of the new bytes as a part, e.g. 5 of 10 bytes.
  for (const auto& [dir, mode] : {std::pair{open_dir, 0755}, std::pair{kept_dir, 0700}}) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), static_cast<mode_t>(mode));
    vtest::write_file(dir / "vintaro-launcher.part", new_bytes.substr(0, new_bytes.size() / 2));
  }
  auto r = vselftest::run_program({old_exe.string(), "--config", config_for(server.base_url()).string(),
                                   "--self-update-now"},
                                  launcher_env(tmp));
  EXPECT_EQ(r.out, "ok 2.0.0\n") << r.err;
  EXPECT_EQ(vtest::read_file(old_exe), new_bytes);
  // The part in the 0700 directory was taken up and completed, leaving it empty.
  EXPECT_TRUE(fs::is_empty(kept_dir));
  EXPECT_TRUE(fs::exists(open_dir / "vintaro-launcher.part"));
  // Two entries: just the two prepared directories, no new private directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 2);
}

// A release whose served executable does not carry the version the manifest
// names: one retry, then a failure instead of swapping forever.
TEST_F(SelfUpdate, RepeatedSwapsAreBounded) {
  package("1.0.0", old_exe);
  // The served binary reports 1.5.0 while the manifest names 2.0.0, so each swapped image still
  // finds itself out of date.
  const std::string served = package("1.5.0", work / "build2/vintaro-launcher");
  publish("2.0.0", served);
  vselftest::ReleaseServer server(root);
  auto r = vselftest::run_program({old_exe.string(), "--config", config_for(server.base_url()).string(),
                                   "--self-update-now"},
                                  launcher_env(work / "tmp"));
  EXPECT_EQ(r.err, "self-update-failed\n");
  EXPECT_EQ(r.status, 3);
  // The swap is not undone on failure: the old path keeps the served bytes.
  EXPECT_EQ(vtest::read_file(old_exe), served);
  // Two downloads: the first swap and the single retry from the swapped image.
  EXPECT_EQ(count_containing(server.requests(), "/dev/linux/" + DL_REL), 2);
  // Three manifest requests, one from each image that ran: the old one and the two swapped ones.
  EXPECT_EQ(count_containing(server.requests(), "manifest.json"), 3);
}

// Cases that end without downloading anything; each runs once against the same server.
TEST_F(SelfUpdate, OutcomesWithoutSwap) {
  const std::string old_bytes = package("1.0.0", old_exe);
  const std::string new_bytes = package("2.0.0", work / "build2/vintaro-launcher");
  vselftest::ReleaseServer server(root);
  struct Case {
    const char* what;
    fs::path exe;
    std::string newest;
    std::string min_supported;
    bool online;
    std::string out;
    std::string err;
    int status;
  };
  // Status 0 for current or newer, 1 when offline, 2 when the development build cannot replace
  // itself; soft when min_supported 1.0.0 does not exceed the reported 1.0.0, hard when
  // min_supported 1.5.0 does.
  const Case cases[] = {
      {"current", old_exe, "1.0.0", "1.0.0", true, "ok 1.0.0\n", "", 0},
      {"newer than published", old_exe, "0.9.0", "0.1.0", true, "ok 1.0.0\n", "", 0},
      {"offline", old_exe, "2.0.0", "1.0.0", false, "", "offline\n", 1},
      // The development build cannot replace itself (its version comes
      // from the environment here).
      {"development soft", dev_launcher, "2.0.0", "1.0.0", true, "", "cannot-self-update state=soft version=1.0.0\n", 2},
      {"development hard", dev_launcher, "2.0.0", "1.5.0", true, "", "cannot-self-update state=hard version=1.0.0\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.newest, new_bytes, "", c.min_supported);
    // Port 9 on loopback stands for an unreachable server in the offline case.
    const std::string base = c.online ? server.base_url() : "http://127.0.0.1:9";
    auto env = launcher_env(work / "tmp");
    // Every case runs with the version set to 1.0.0, which only the development launcher takes
    // from the environment.
    env["VINTARO_LAUNCHER_VERSION"] = "1.0.0";
    auto r = vselftest::run_program({c.exe.string(), "--config", config_for(base).string(), "--self-update-now"}, env);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // The old executable keeps its bytes in every case.
    EXPECT_EQ(vtest::read_file(old_exe), old_bytes);
  }
  EXPECT_EQ(count_containing(server.requests(), "/dev/linux/" + DL_REL), 0);
}

// With a public key configured: the manifest is signed, and the new
// executable is accepted only against the digest the signature covers.
TEST_F(SelfUpdate, SignedReleaseChainOfTrust) {
  // Runs openssl from a fresh environment, expects exit 0 and returns its standard output.
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto r = vselftest::run_program(args, vselftest::env_with({}));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const fs::path key = work / "release.key";
  openssl({"genpkey", "-algorithm", "ed25519", "-out", key.string()});
  openssl({"pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", (work / "pub.der").string()});
  const std::string der = vtest::read_file(work / "pub.der");
  // The last 32 bytes of an Ed25519 public key in DER form are the raw key, base64-encoded below
  // for the config.
  vtest::write_file(work / "pub.raw", der.substr(der.size() - 32));
  const std::string pubkey = openssl({"base64", "-A", "-in", (work / "pub.raw").string()});
  // Signs manifest.json as raw input and writes the base64 signature with a newline beside it; it
  // must follow every publish, which rewrites the manifest.
  auto sign = [&] {
    const fs::path m = root / "dev/linux/manifest.json";
    openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", m.string(), "-out",
             (work / "sig.bin").string()});
    vtest::write_file(m.string() + ".sig", openssl({"base64", "-A", "-in", (work / "sig.bin").string()}) + "\n");
  };

  const std::string old_bytes = package("1.0.0", old_exe);
  const std::string new_bytes = package("2.0.0", work / "build2/vintaro-launcher");
  vselftest::ReleaseServer server(root);
  const fs::path cfg = work / "launcher.toml";
  // The third argument puts the public key into the config, turning on signature checks.
  vtest::write_file(cfg, vselftest::launcher_toml(server.base_url(), work / "game", pubkey));
  const std::vector<std::string> argv{old_exe.string(), "--config", cfg.string(), "--self-update-now"};

  {
    SCOPED_TRACE("no digest in the signed manifest");
    publish("2.0.0", new_bytes);
    // Drops the binary block and rewrites the manifest before signing, so the valid signature
    // covers a manifest with no digest.
    json m = vintaro_launcher::manifest::load(root / "dev/linux/manifest.json");
    m["launcher"].erase("binary");
    vselftest::write_release(root, "dev", "linux", m);
    sign();
    auto r = vselftest::run_program(argv, launcher_env(work / "tmp"));
    EXPECT_EQ(r.err, "cannot-self-update state=soft version=1.0.0\n");
    EXPECT_EQ(r.status, 2);
  }
  {
    SCOPED_TRACE("served file differs from the signed digest");
    publish("2.0.0", new_bytes);
    sign();
    // Replaced after signing: the signature still matches the manifest but the served file no
    // longer matches its digest.
    vtest::write_file(root / "dev/linux" / DL_REL, new_bytes + "tampered");
    auto r = vselftest::run_program(argv, launcher_env(work / "tmp"));
    EXPECT_EQ(r.err, "self-update-failed\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(vtest::read_file(old_exe), old_bytes);
  }
  {
    SCOPED_TRACE("genuine release");
    publish("2.0.0", new_bytes);
    sign();
    auto r = vselftest::run_program(argv, launcher_env(work / "tmp"));
    EXPECT_EQ(r.out, "ok 2.0.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vtest::read_file(old_exe), new_bytes);
  }
}

}  // namespace
