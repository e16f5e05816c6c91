/*
 * Integration tests that run the built packaging tool, the packaged launcher and the development
 * launcher as child processes and check their exit codes, output and files. The Packaging fixture
 * sets the version through the environment, writes a config into a temporary directory and packs
 * the launcher binary with it. Each packed launcher then unpacks its bundle under the isolated
 * home's cache. Several tests add a fake Windows Tcl/Tk runtime built from minimal DLL headers.
 * The last two tests call the bundle cache and the git version lookup directly, without a child
 * process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "support/test_support.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/launcher/bundle.hpp"
#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/launcher/prefs.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/version.hpp"

namespace proc = vintaro_launcher::proc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Base64 text used as the pubkey in several configs; its first 12 characters are what
// --print-baked-config reports as pubkey_prefix.
const std::string KEY = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";

class Packaging : public ::testing::Test {
 protected:
  // Every package built by a test gets 3.1.4 unless the test sets the variable again before
  // packing.
  void SetUp() override { env.set("VINTARO_LAUNCHER_VERSION", "3.1.4"); }

  // Runs vintaro-package from the build directory with the given arguments, giving up after 60
  // seconds.
  proc::RunResult package(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{(vtest::build_dir() / "vintaro-package").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return proc::run_capture(argv, 60s);
  }
  // Packs the launcher with a config holding a non-ASCII channel, KEY and an install_dir. The exit
  // code is checked with EXPECT rather than ASSERT, so the path comes back even when packing
  // failed.
  fs::path packaged() {
    vtest::write_file(dir / "cfg.toml", "[update]\nchannel = \"ca\xc3\xb1" "al\"\npubkey = \"" + KEY +
                                            "\"\n[paths]\ninstall_dir = \"/opt/jogo\"\n");
    auto r = package({"--launcher", launcher.string(), "--config", (dir / "cfg.toml").string(), "--out",
                      (dir / "vl").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir / "vl";
  }
  // The executable becomes argv[0], ahead of the caller's arguments.
  proc::RunResult run(const fs::path& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe.string());
    return proc::run_capture(args, 60s);
  }

  // The home directory is redirected so the unpacked bundle lands under home.home()/.cache instead
  // of the real user's cache.
  vtest::IsolatedHome home;
  // Restores every variable it set when the fixture ends.
  vtest::ScopedEnv env;
  vtest::TempDir dir;
  fs::path launcher = vtest::build_dir() / "vintaro-launcher";
};

TEST_F(Packaging, PackagedLauncherCarriesVersionAndConfiguration) {
  fs::path exe = packaged();
  // The packed output must be executable, with exactly mode 0755 once type bits are masked off.
  struct stat st {};
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  env.set("VINTARO_LAUNCHER_VERSION", "8.8.8");  // the baked version wins at run time
  auto v = run(exe, {"--version"});
  EXPECT_EQ(v.out, "vintaro-launcher 3.1.4\n");

  // --config names a file that does not exist, yet the report's source is the unpacked
  // config.example.toml, so the baked config is what gets printed.
  auto r = run(exe, {"--print-baked-config", "--config", "/nonexistent.toml", "--check"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first run unpacks exactly one bundle directory, and that directory is the res path checked
  // below.
  fs::path bundle_dir = home.home() / ".cache/vintaro/bundle";
  ASSERT_TRUE(fs::is_directory(bundle_dir));
  auto entries = std::vector<fs::directory_entry>(fs::directory_iterator(bundle_dir), {});
  ASSERT_EQ(entries.size(), 1u);
  fs::path res = entries[0].path();
  EXPECT_EQ(r.out, "{\"version\": \"3.1.4\", \"base_url\": \"http://127.0.0.1:8091\", \"channel\": \"ca\\u00f1al\", "
                   "\"has_pubkey\": true, \"pubkey_prefix\": \"MCowBQYDK2Vw\", \"install_dir\": \"/opt/jogo\", "
                   "\"source\": \"" + (res / "config.example.toml").string() + "\"}\n");
  EXPECT_EQ(vtest::read_file(res / "VERSION"), vtest::read_file(vtest::source_dir() / "launcher/VERSION"));
  EXPECT_EQ(vtest::read_file(res / "icon.png"), vtest::read_file(vtest::source_dir() / "launcher/assets/icon.png"));
  ASSERT_EQ(stat(res.c_str(), &st), 0);
  // No group or other permission bits may remain on the unpacked directory.
  EXPECT_EQ(st.st_mode & 077, 0u) << "bundle directory must be private";

  // A second run reuses the same directory; a new bundle replaces the old one.
  run(exe, {"--version"});
  EXPECT_EQ(std::distance(fs::directory_iterator(bundle_dir), {}), 1);
  // A different version yields a different bundle. Its directory must replace res rather than sit
  // beside it, which the count of 1 and the differing path check below.
  env.set("VINTARO_LAUNCHER_VERSION", "3.1.5");
  fs::path exe2 = dir / "vl2";
  ASSERT_EQ(package({"--launcher", launcher.string(), "--config", (dir / "cfg.toml").string(), "--out",
                     exe2.string()}).exit_code, 0);
  EXPECT_EQ(run(exe2, {"--version"}).out, "vintaro-launcher 3.1.5\n");
  auto after = std::vector<fs::directory_entry>(fs::directory_iterator(bundle_dir), {});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].path(), res);
}

// Files are never merged: a player's launcher.toml that sets only the
// install folder leaves the packed server aside. --check names the file it
// read on standard error and says so; with the packed file alone, one line.
TEST_F(Packaging, CheckNamesTheFileItReadAndAPackedServerLeftAside) {
  namespace i18n = vintaro_launcher::i18n;
  vtest::write_file(dir / "cfg.toml", "[update]\nbase_url = \"http://127.0.0.1:9\"\npubkey = \"" + KEY + "\"\n");
  ASSERT_EQ(package({"--launcher", launcher.string(), "--config", (dir / "cfg.toml").string(), "--out",
                     (dir / "vl").string()})
                .exit_code,
            0);
  // Expected messages are built with i18n::tr in the console language the launcher will use, so
  // the test does not depend on the locale.
  const std::string lang = vintaro_launcher::prefs::console_lang();
  const fs::path user = home.config_dir() / "launcher.toml";
  vtest::write_file(user, "[paths]\ninstall_dir = \"" + (dir / "game").string() + "\"\n");
  auto r = run(dir / "vl", {"--check"});
  // Two lines are expected on stderr: the file that was read, then that the packed server URL was
  // left aside in favour of it.
  EXPECT_EQ(r.err, i18n::tr("cli_config_file", lang, {{"file", user.string()}}) + "\n" +
                       i18n::tr("cli_config_packed_left", lang, {{"url", "http://127.0.0.1:9"}, {"file", user.string()}}) +
                       "\n");

  fs::remove(user);
  r = run(dir / "vl", {"--check"});
  // With an empty file name substituted, the translated text must be a prefix of stderr. The next
  // two checks put config.example.toml at the end of that single line.
  EXPECT_EQ(r.err.rfind(i18n::tr("cli_config_file", lang, {{"file", ""}}), 0), 0u) << r.err;
  EXPECT_NE(r.err.find("config.example.toml\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Builds with other packed configurations start side by side: each unpacks
// its own bundle and drops the others' folders. None may ever lose its
// packed key to another's start, nor report another's configuration.
TEST_F(Packaging, ConcurrentBuildsEachKeepTheirOwnPackedKey) {
  // 60 runs for each of the two builds, 120 threads in all.
  constexpr int RUNS_PER_BUILD = 60;
  struct Build {
    std::string key, channel;
    fs::path exe;
  };
  // Each build differs in key, channel and output folder, so a run that picks up the other's
  // bundle shows in its printed prefix.
  std::vector<Build> builds{{"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=", "canal-a", dir / "a/vl"},
                            {"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=", "canal-b", dir / "b/vl"}};
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const auto& b = builds[i];
    fs::create_directories(b.exe.parent_path());
    vtest::write_file(b.exe.parent_path() / "cfg.toml",
                      "[update]\nchannel = \"" + b.channel + "\"\npubkey = \"" + b.key + "\"\n");
    env.set("VINTARO_LAUNCHER_VERSION", "3.1." + std::to_string(i));  // another version: another bundle
    auto r = package({"--launcher", launcher.string(), "--config", (b.exe.parent_path() / "cfg.toml").string(),
                      "--out", b.exe.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Leaves the environment without a version, so each run can only report the version it was
  // packed with.
  env.set("VINTARO_LAUNCHER_VERSION", std::nullopt);  // the packed version only

  // Each thread writes only its own slot, so filling the vector needs no lock.
  std::vector<std::pair<std::size_t, proc::RunResult>> results(RUNS_PER_BUILD * builds.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // Alternates the builds by index, e.g. i = 5 gives build 1, so starts of a and b interleave.
      const std::size_t b = i % builds.size();
      results[i] = {b, run(builds[b].exe, {"--print-baked-config"})};
    });
  }
  for (auto& t : threads) t.join();

  int wrong = 0;
  std::string first;
  for (const auto& [b, r] : results) {
    // The expected text stops after pubkey_prefix (the key's first 12 characters), so install_dir
    // and source are not compared.
    const std::string want = "{\"version\": \"3.1." + std::to_string(b) + "\", \"base_url\": \"http://127.0.0.1:8091\", " +
                             "\"channel\": \"" + builds[b].channel + "\", \"has_pubkey\": true, \"pubkey_prefix\": \"" +
                             builds[b].key.substr(0, 12) + "\"";
    if (r.exit_code == 0 && r.out.find(want) != std::string::npos) continue;
    // Post-increment: only the first failing run's output is kept for the message.
    if (!wrong++) first = "build " + std::to_string(b) + ": " + r.out + r.err;
  }
  EXPECT_EQ(wrong, 0) << "of " << results.size() << " runs; first: " << first;
}

TEST_F(Packaging, DevelopmentBuildReportsTheProjectConfiguration) {
  // An unpacked development launcher reports its project's config.example.toml as the source.
  auto r = run(launcher, {"--print-baked-config"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("\"source\": \"" + (vintaro_launcher::runmode::launcher_root() / "config.example.toml").string()),
            std::string::npos) << r.out;
  // --c is a prefix of both --config and --check, so it must be refused as ambiguous with usage
  // status 2 and nothing on stdout.
  auto usage = run(launcher, {"--c"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_TRUE(usage.out.empty());
  EXPECT_NE(usage.err.find("ambiguous"), std::string::npos);
}

TEST_F(Packaging, BadInputIsRefusedWithoutLeavingOutput) {
  fs::path good = packaged();
  vtest::write_file(dir / "existing", "keep me");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string cfg = (dir / "cfg.toml").string();
  // Cut-off TOML and a Latin-1 byte below are both meant to produce the same "not UTF-8 TOML"
  // refusal.
  vtest::write_file(dir / "broken.toml", "[update\npubkey = ");
  vtest::write_file(dir / "latin1.toml", "[update]\nchannel = \"can\xf1" "al\"\n");
  const std::vector<Case> cases{
      // A build that could not read its own configuration would refuse every update.
      {{"--launcher", launcher.string(), "--config", (dir / "broken.toml").string(), "--out", (dir / "o1").string()},
       "not UTF-8 TOML"},
      {{"--launcher", launcher.string(), "--config", (dir / "latin1.toml").string(), "--out", (dir / "o1").string()},
       "not UTF-8 TOML"},
      {{"--launcher", (dir / "missing").string(), "--config", cfg, "--out", (dir / "o1").string()}, "not found"},
      {{"--launcher", launcher.string(), "--config", (dir / "missing.toml").string(), "--out", (dir / "o1").string()},
       "not found"},
      {{"--launcher", launcher.string(), "--config", cfg, "--out", (dir / "o1").string(), "--icon",
        (dir / "none.png").string()},
       "icon"},
      {{"--launcher", good.string(), "--config", cfg, "--out", (dir / "o1").string()}, "already packaged"},
      {{"--launcher", launcher.string(), "--config", cfg, "--out", (dir / "no/such/dir/o1").string()}, "directory"},
      {{"--launcher", launcher.string(), "--config", cfg}, "missing --out"},
      {{"--launcher", good.string(), "--config", cfg, "--out", (dir / "existing").string()}, "already packaged"},
  };
  // Every case must exit with 2, name its problem on stderr, and never create o1.
  for (const auto& c : cases) {
    auto r = package(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o1"));
  }
  // The last case points --out at this file with an already-packaged launcher, and the refusal
  // must leave its bytes as they were.
  EXPECT_EQ(vtest::read_file(dir / "existing"), "keep me");
  // A name starting with a dot is taken as a temporary file the tool failed to remove.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().front(), '.') << "temporary left behind: " << e.path();
}

TEST_F(Packaging, ReadOnlyOutputDirectoryIsRefused) {
  if (getuid() == 0) GTEST_SKIP() << "root writes into a directory of mode 0555: nothing to refuse";
  vtest::write_file(dir / "cfg.toml", "[update]\nchannel = \"dev\"\n");
  fs::create_directories(dir / "ro");
  // Write permission is removed from the output's parent so the final write has to fail.
  chmod((dir / "ro").c_str(), 0555);
  auto r = package({"--launcher", launcher.string(), "--config", (dir / "cfg.toml").string(), "--out",
                    (dir / "ro/o").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
  // A refused write must not leave a partial or temporary file inside the read-only directory.
  EXPECT_TRUE(fs::is_empty(dir / "ro"));
}

// The headers of a Windows DLL for `machine` (0x8664: x86-64, 0x14c: x86),
// and nothing a loader could run.
std::string fake_dll(std::uint16_t machine, const std::string& tag) {
  // Zeroed DOS header of 0x40 bytes. Offset 0x3c holds the PE header offset, set to 0x40, so the
  // PE signature follows right after.
  std::string b(0x40, '\0');
  b[0] = 'M', b[1] = 'Z', b[0x3c] = 0x40;
  b += std::string("PE\0\0", 4);
  // Machine field in little-endian order, e.g. 0x8664 gives bytes 0x64, 0x86.
  b += {static_cast<char>(machine & 0xff), static_cast<char>(machine >> 8)};
  // The rest of the COFF header before Characteristics: section count, timestamp, symbol table
  // pointer, symbol count and optional header size, all zero.
  b += std::string(16, '\0');
  b += {'\x02', '\x20'};  // executable image, DLL
  // The tag makes the Tcl and Tk DLLs differ in content.
  return b + tag;
}

// A small Tcl/Tk runtime for Windows as a release engineer lays it out: the
// DLLs beside the script libraries, plus a DLL they depend on.
void make_runtime(const fs::path& d) {
  vtest::write_file(d / "tcl86t.dll", fake_dll(0x8664, "tcl"));
  vtest::write_file(d / "tk86t.dll", fake_dll(0x8664, "tk"));
  // zlib1.dll is not given DLL headers, so the header check applies only to the Tcl and Tk DLLs.
  vtest::write_file(d / "zlib1.dll", "zlib");
  vtest::write_file(d / "tcl8.6/init.tcl", "# tcl init\n");
  vtest::write_file(d / "tcl8.6/encoding/cp1252.enc", "enc");
  vtest::write_file(d / "tk8.6/tk.tcl", "# tk init\n");
  vtest::write_file(d / "tk8.6/ttk/ttk.tcl", "# ttk\n");
}

TEST_F(Packaging, TclTkRuntimeIsCarriedWholeAndUnpackedNested) {
  vtest::write_file(dir / "cfg.toml", "[update]\nchannel = \"dev\"\n");
  const std::string cfg = (dir / "cfg.toml").string();
  make_runtime(dir / "rt");
  // A plain build without --tcltk serves as the reference for the bundle layout.
  ASSERT_EQ(package({"--launcher", launcher.string(), "--config", cfg, "--out", (dir / "plain").string()}).exit_code,
            0);
  auto r = package({"--launcher", launcher.string(), "--config", cfg, "--out", (dir / "win").string(), "--tcltk",
                    (dir / "rt").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Without the runtime the bundle is exactly the four resources, as before.
  namespace bundle = vintaro_launcher::bundle;
  const std::vector<bundle::File> resources{
      {"launcher_version.txt", "3.1.4\n"},
      {"VERSION", vtest::read_file(vtest::source_dir() / "launcher/VERSION")},
      {"config.example.toml", vtest::read_file(dir / "cfg.toml")},
      {"icon.png", vtest::read_file(vtest::source_dir() / "launcher/assets/icon.png")}};
  // The packed file is the launcher's bytes followed by the encoded bundle. launcher_version.txt
  // holds the 3.1.4 set in SetUp.
  EXPECT_EQ(vtest::read_file(dir / "plain"), vtest::read_file(launcher) + bundle::encode(resources));

  // With it, the same four, then every file of the runtime in name order.
  std::vector<bundle::File> expected = resources;
  // Byte order puts "tcl8.6/..." before "tcl86t.dll" because '.' (0x2E) sorts below '6' (0x36),
  // and "tk8.6/tk.tcl" before "tk8.6/ttk/ttk.tcl".
  for (const char* rel : {"tcl8.6/encoding/cp1252.enc", "tcl8.6/init.tcl", "tcl86t.dll", "tk8.6/tk.tcl",
                          "tk8.6/ttk/ttk.tcl", "tk86t.dll", "zlib1.dll"})
    expected.push_back({std::string("tcltk/") + rel, vtest::read_file(dir / "rt" / rel)});
  auto files = bundle::read(dir / "win");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*files)[i].name, expected[i].name);
    EXPECT_EQ((*files)[i].data, expected[i].data) << expected[i].name;
  }

  // The launcher carrying it still runs, and unpacks the tree.
  auto v = run(dir / "win", {"--version"});
  EXPECT_EQ(v.out, "vintaro-launcher 3.1.4\n") << v.err;
  // The runtime files unpack under their "tcltk/" names inside the single bundle directory,
  // keeping their subfolders.
  auto entries = std::vector<fs::directory_entry>(fs::directory_iterator(home.home() / ".cache/vintaro/bundle"), {});
  ASSERT_EQ(entries.size(), 1u);
  for (const auto& f : expected) EXPECT_EQ(vtest::read_file(entries[0].path() / f.name), f.data) << f.name;
}

TEST_F(Packaging, IncompleteOrUnsafeTclTkRuntimeIsRefused) {
  vtest::write_file(dir / "cfg.toml", "[update]\nchannel = \"dev\"\n");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no directory", [](const fs::path& d) { fs::remove_all(d); }, "runtime directory not found"},
      {"no Tcl DLL", [](const fs::path& d) { fs::remove(d / "tcl86t.dll"); }, "incomplete: missing tcl86t.dll"},
      {"no script libraries",
       [](const fs::path& d) {
         // Both init scripts go missing together, and the message is expected to list both.
         fs::remove_all(d / "tcl8.6");
         fs::remove_all(d / "tk8.6");
       },
       "incomplete: missing tcl8.6/init.tcl, tk8.6/tk.tcl"},
      {"32-bit Tk", [](const fs::path& d) { vtest::write_file(d / "tk86t.dll", fake_dll(0x14c, "tk")); },
       "not a 64-bit (x86-64) Windows DLL"},
      {"Tcl DLL that is no DLL", [](const fs::path& d) { vtest::write_file(d / "tcl86t.dll", "MZ but no more"); },
       "not a 64-bit (x86-64) Windows DLL"},
      {"Tk library without tk.tcl", [](const fs::path& d) { fs::remove(d / "tk8.6/tk.tcl"); }, "missing tk8.6/tk.tcl"},
      {"DLL is a link",
       [](const fs::path& d) {
         fs::rename(d / "tk86t.dll", d / "tk86t-real.dll");
         // A relative link to a real DLL is refused too; a link anywhere in the runtime is
         // rejected, not just one that dangles or leaves the tree.
         fs::create_symlink("tk86t-real.dll", d / "tk86t.dll");
       },
       "holds a link"},
      {"link to a directory outside", [](const fs::path& d) { fs::create_directory_symlink("/etc", d / "tcl8.6/etc"); },
       "holds a link"},
      {"dangling link", [](const fs::path& d) { fs::create_symlink("nowhere", d / "tk8.6/x.tcl"); }, "holds a link"},
      {"named pipe", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "tk8.6/pipe").c_str(), 0600), 0); },
       "neither a file nor a directory"},
      {"name Windows cannot hold", [](const fs::path& d) { vtest::write_file(d / "tcl8.6/a\\b.tcl", ""); },
       "cannot unpack"},
      {"name that is not UTF-8", [](const fs::path& d) { vtest::write_file(d / "tk8.6/msgs/\xe9.msg", ""); },
       "cannot unpack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh runtime in its own temporary directory, so one case's change
    // cannot reach the next.
    vtest::TempDir work;
    make_runtime(work / "rt");
    c.change(work / "rt");
    auto r = package({"--launcher", launcher.string(), "--config", (dir / "cfg.toml").string(), "--out",
                      (work / "out").string(), "--tcltk", (work / "rt").string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // No refused case may leave an output file behind.
    EXPECT_FALSE(fs::exists(work / "out"));
  }
}

// The unpacked cache is trusted only while it still holds the bundle's bytes.
TEST(BundleCache, DamagedFilesAreWrittenAgain) {
  namespace bundle = vintaro_launcher::bundle;
  const std::vector<bundle::File> files{{"config.example.toml", "[update]\npubkey = \"" + KEY + "\"\n"},
                                        {"VERSION", "3.1\n"}};
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases{
      {"untouched", [](const fs::path&) {}},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, 9); }},
      {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }},
      {"altered, same size",
       [](const fs::path& f) {
         std::string text = vtest::read_file(f);
         // Flips the low bit of the third byte from the end, so size is unchanged and only the
         // content differs.
         text[text.size() - 3] ^= 1;
         // Owner write is added first so rewriting works even if the unpacked file was left
         // read-only.
         fs::permissions(f, fs::perms::owner_write, fs::perm_options::add);
         vtest::write_file(f, text);
       }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vtest::TempDir cache;
    // The first materialize unpacks into the cache. The second must return the same directory with
    // every file holding the bundle's bytes again.
    const fs::path dir = bundle::materialize(files, cache.path()).dir;
    c.damage(dir / "config.example.toml");
    EXPECT_EQ(bundle::materialize(files, cache.path()).dir, dir);
    for (const auto& f : files) EXPECT_EQ(vtest::read_file(dir / f.name), f.data) << f.name;
  }
}

TEST(VersionFromGit, HangingGitIsStoppedAfterFiveSeconds) {
  vtest::TempDir bin;
  vtest::write_file(bin / "git", "#!/bin/sh\necho 5\nsleep 60\n");
  chmod((bin / "git").c_str(), 0755);
  vtest::ScopedEnv env("PATH", bin.path().string() + ":/usr/bin:/bin");
  // Removes the version variable so no override from the environment is in play during the lookup.
  env.set("VINTARO_LAUNCHER_VERSION", std::nullopt);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(vintaro_launcher::version::_git_launcher_commits().has_value());
  auto took = std::chrono::steady_clock::now() - start;
  // Between 4.9 and 20 seconds: the lookup waited about five seconds, then gave up without using
  // the printed 5 and without waiting out the 60-second sleep.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 20s);
}

}  // namespace
