// The release publisher run as a program: refusals that leave no release tree
// and no key file touched, the key commands, the rule by which a launch
// path names a payload file, and the release store (what a build writes into
// it, prune, verify).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/test_support.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/store.hpp"

namespace fs = std::filesystem;
namespace manifest = vintaro_launcher::manifest;
namespace store = vintaro_launcher::store;
using namespace std::chrono_literals;

namespace {

TEST(PublishBuild, RefusesANameTheTargetPlatformCannotHold) {
  const fs::path publish = vtest::build_dir() / "vintaro-publish";
  vtest::TempDir tmp;
  vtest::write_file(tmp / "payload/vintaro.exe", "game");
  vtest::write_file(tmp / "payload/data/aux.dat", "device");
  auto build = [&](const std::string& platform) {
    return vintaro_launcher::proc::run_capture(
        {publish.string(), "build", "--payload", (tmp / "payload").string(), "--out", (tmp / "out").string(),
         "--channel", "dev", "--platform", platform, "--game-version", "1.0.0", "--launch", "vintaro.exe",
         "--unsigned"},
        60s);
  };
  auto refused = build("windows");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("vintaro-publish: payload name not allowed for platform windows"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(": data/aux.dat\n"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(tmp / "out"));

  auto built = build("linux");  // the same name is an ordinary file there
  EXPECT_EQ(built.exit_code, 0) << built.err;
  EXPECT_TRUE(fs::is_regular_file(tmp / "out/dev/linux/payload/data/aux.dat"));
}

// A payload that every launcher would refuse to install is refused before
// anything is written; the same names pass where the platform tells them
// apart.
TEST(PublishBuild, RefusesAPayloadTheLauncherWouldRefuse) {
  const fs::path publish = vtest::build_dir() / "vintaro-publish";
  struct Case {
    std::vector<std::string> files;
    const char* platform;
    const char* refusal;  // empty: built
  };
  const std::vector<Case> cases{
      {{"data/x.bin", "data/x.bin.part"}, "linux", "payload file data/x.bin.part is the name a launcher downloads"},
      {{"data/x.bin", "data/X.BIN.PART"}, "windows", "payload file data/X.BIN.PART is the name a launcher downloads"},
      {{"data/x.bin", "data/X.BIN.PART"}, "linux", ""},
      {{".vintaro_install.lock"}, "linux", "payload file .vintaro_install.lock has a name the launcher keeps"},
      {{".Vintaro_Installed.JSON.tmp"}, "windows", "payload file .Vintaro_Installed.JSON.tmp has a name the launcher"},
      {{".Vintaro_Installed.JSON"}, "linux", ""},
      {{"data/.vintaro_installed.json"}, "linux", ""},  // only the top of the install directory is the launcher's
      {{"Data/a.txt", "data/A.txt"}, "windows", "are one file on platform windows"},
      {{"Data/a.txt", "data/A.txt"}, "linux", ""},
  };
  for (const auto& c : cases) {
    vtest::TempDir tmp;
    vtest::write_file(tmp / "payload/game", "game");
    for (const auto& f : c.files) vtest::write_file(tmp / "payload" / f, f);
    const auto r = vintaro_launcher::proc::run_capture(
        {publish.string(), "build", "--payload", (tmp / "payload").string(), "--out", (tmp / "out").string(),
         "--channel", "dev", "--platform", c.platform, "--game-version", "1.0.0", "--launch", "game", "--unsigned"},
        60s);
    SCOPED_TRACE(c.files.back() + " on " + c.platform);
    if (*c.refusal) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(tmp / "out"));
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
}

// A publisher's working directory: a payload with a game, a file in a
// folder, a link to a file and a link to a folder, and a key pair made
// earlier (keys/old.pem, keys/old.pub). Arguments name its places as
// {payload}, {out} and {keys}.
class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::write_file(tmp_ / "payload/vintaro", "game");
    vtest::write_file(tmp_ / "payload/bin/Game.exe", "windows game");
    vtest::write_file(tmp_ / "payload/data/readme.txt", "text");
    fs::create_symlink("vintaro", tmp_ / "payload/alias");
    fs::create_directory_symlink("data", tmp_ / "payload/linked-data");
    fs::create_directories(tmp_ / "keys");
    auto made = run({"keygen", "--private", "{keys}/old.pem", "--public", "{keys}/old.pub"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    fs::create_symlink(tmp_ / "elsewhere.pem", tmp_ / "keys/dangling.pem");
  }

  vintaro_launcher::proc::RunResult run(std::vector<std::string> args) {
    std::vector<std::string> argv{(vtest::build_dir() / "vintaro-publish").string()};
    for (std::string a : args) {
      for (const auto& [name, dir] : std::map<std::string, std::string>{
               {"{payload}", (tmp_ / "payload").string()}, {"{out}", (tmp_ / "out").string()},
               {"{keys}", (tmp_ / "keys").string()}})
        if (auto at = a.find(name); at != std::string::npos) a.replace(at, name.size(), dir);
      argv.push_back(a);
    }
    return vintaro_launcher::proc::run_capture(argv, 60s);
  }

  // Every entry under the working directory with its bytes (a link as its
  // target's name), to show that a refusal changed nothing.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(tmp_.path()).generic_string();
      if (it->is_symlink())
        out[rel] = "-> " + fs::read_symlink(it->path()).string();
      else
        out[rel] = it->is_regular_file() ? vtest::read_file(it->path()) : "<dir>";
    }
    return out;
  }

  std::vector<std::string> build_args(const std::string& platform, const std::string& launch) {
    return {"build", "--payload", "{payload}", "--out", "{out}", "--channel", "live", "--platform", platform,
            "--game-version", "1.2.0", "--launch", launch, "--key", "{keys}/old.pem"};
  }

  vtest::TempDir tmp_;
};

struct Refusal {
  std::string name;
  std::vector<std::string> args;  // after the program name; "build:" rows are --platform and --launch only
  std::string message;            // what standard error says
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class PublisherRefuses : public Publisher, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PublisherRefuses, WithStatus1AndAMessageBeforeWritingAnything) {
  const Refusal& r = GetParam();
  const auto before = snapshot();
  const auto args = r.args.front() == "build:" ? build_args(r.args[1], r.args[2]) : r.args;
  const auto result = run(args);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("vintaro-publish: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PublisherRefuses,
    ::testing::Values(
        Refusal{"KeygenOverAPrivateKey",
                {"keygen", "--private", "{keys}/old.pem"},
                "old.pem already exists; keygen never replaces a key file (its public key: vintaro-publish pubkey"},
        Refusal{"KeygenOverAPublicKey",
                {"keygen", "--private", "{keys}/new.pem", "--public", "{keys}/old.pub"},
                "old.pub already exists; keygen never replaces a key file"},
        // A link is refused even when nothing is behind it: the key would
        // land wherever it points.
        Refusal{"KeygenOverALink", {"keygen", "--private", "{keys}/dangling.pem"}, "dangling.pem already exists"},
        Refusal{"KeygenWithForce",
                {"keygen", "--private", "{keys}/old.pem", "--force"},
                "keygen has no --force: it never replaces a key file"},
        Refusal{"KeygenBothHalvesInOneFile",
                {"keygen", "--private", "{keys}/new.pem", "--public", "{keys}/./new.pem"},
                "--public must name another file than --private"},
        Refusal{"PubkeyOfAPublicKey", {"pubkey", "--private", "{keys}/old.pub"}, "not a PEM private key"},
        Refusal{"LaunchMissing", {"build:", "linux", "vintaro2"}, "--launch vintaro2 is not a file of the payload\n"},
        Refusal{"LaunchIsAFolder", {"build:", "linux", "data"}, "--launch data is not a file of the payload"},
        Refusal{"LaunchBehindALinkToAFolder",  // such links are published as links, their files not listed
                {"build:", "linux", "linked-data/readme.txt"},
                "--launch linked-data/readme.txt is not a file of the payload"},
        Refusal{"LaunchInAnotherCaseOnLinux",
                {"build:", "linux", "bin/game.exe"},
                "--launch bin/game.exe is not a file of the payload (the payload has bin/Game.exe; letter case "
                "counts on linux)"},
        Refusal{"LaunchWithABackslashOnLinux",
                {"build:", "linux", "bin\\Game.exe"},
                "--launch bin\\Game.exe is not a file of the payload\n"},
        Refusal{"LaunchAbsolute", {"build:", "linux", "/vintaro"}, "--launch /vintaro is not a file of the payload"},
        Refusal{"LaunchOutOfThePayload", {"build:", "linux", "bin/../vintaro"}, "is not a file of the payload"},
        Refusal{"LaunchWithADriveOnWindows", {"build:", "windows", "C:bin\\Game.exe"}, "is not a file of the payload"},
        Refusal{"LaunchWithATrailingDotOnWindows",
                {"build:", "windows", "bin/Game.exe."},
                "is not a file of the payload"},
        Refusal{"BuildIntoTheStoresName",
                {"build", "--payload", "{payload}", "--out", "{out}", "--channel", "store", "--platform", "linux",
                 "--game-version", "1.0.0", "--launch", "vintaro", "--unsigned"},
                "channel name store is taken by the release store"},
        Refusal{"BuildWithKeyAndUnsigned",
                {"build", "--payload", "{payload}", "--out", "{out}", "--channel", "live", "--platform", "linux",
                 "--game-version", "1.0.0", "--launch", "vintaro", "--key", "{keys}/old.pem", "--unsigned"},
                "--key and --unsigned exclude each other"},
        Refusal{"BuildWithUnsignedAndKey",
                {"build", "--unsigned", "--payload", "{payload}", "--out", "{out}", "--channel", "live", "--platform",
                 "linux", "--game-version", "1.0.0", "--launch", "vintaro", "--key", "{keys}/old.pem"},
                "--key and --unsigned exclude each other"},
        Refusal{"BuildWithNoThreads",
                {"build", "--payload", "{payload}", "--out", "{out}", "--channel", "live", "--platform", "linux",
                 "--game-version", "1.0.0", "--launch", "vintaro", "--unsigned", "--threads", "0"},
                "--threads must be a number from 1 to 256: 0"},
        Refusal{"BuildWithARolloutAboveAll",
                {"build", "--payload", "{payload}", "--out", "{out}", "--channel", "live", "--platform", "linux",
                 "--game-version", "1.0.0", "--launch", "vintaro", "--unsigned", "--rollout", "101"},
                "--rollout must be a whole number from 0 to 100: 101"},
        Refusal{"BuildWithAMirrorThatIsNoWebAddress",
                {"build", "--payload", "{payload}", "--out", "{out}", "--channel", "live", "--platform", "linux",
                 "--game-version", "1.0.0", "--launch", "vintaro", "--unsigned", "--mirror", "ftp://cdn.example"},
                "--mirror must be an http:// or https:// URL: ftp://cdn.example"},
        Refusal{"PruneKeepingNone",
                {"prune", "--tree", "{keys}", "--keep", "0"},
                "--keep must be a whole number of at least 1: 0"},
        Refusal{"PruneKeepingText", {"prune", "--tree", "{keys}", "--keep", "two"}, "--keep must be a whole number"},
        Refusal{"PruneNoTree", {"prune", "--tree", "{out}", "--keep", "1"}, "release tree not found"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(Publisher, BuildTakesALaunchPathAsThePlatformResolvesIt) {
  struct Accepted {
    std::string platform, launch;
  };
  const std::vector<Accepted> accepted{
      {"linux", "vintaro"},
      {"linux", "./bin//Game.exe"},
      {"linux", "alias"},  // a link to a file is published as the file
      {"windows", "BIN\\game.EXE"},
      {"windows", "bin/gAME.exe"},
  };
  for (const auto& [platform, launch] : accepted) {
    SCOPED_TRACE(platform + " " + launch);
    const auto r = run(build_args(platform, launch));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The manifest keeps the path as the publisher wrote it.
    const auto m = manifest::load(tmp_ / "out/live" / platform / "manifest.json");
    EXPECT_EQ(m["game"]["launch"], launch);
  }
}

TEST_F(Publisher, KeygenWritesBothHalvesAndPubkeyPrintsThePublicOneAgain) {
  const auto made = run({"keygen", "--private", "{keys}/sub/new.pem", "--public", "{keys}/sub/new.pub"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string pub = vtest::read_file(tmp_ / "keys/sub/new.pub");
  EXPECT_EQ(made.out, pub);
  EXPECT_EQ(pub.size(), 45u) << pub;  // Base64 of 32 bytes and a line feed, as the configuration takes it
  EXPECT_EQ(pub.back(), '\n');
  EXPECT_NE(pub, vtest::read_file(tmp_ / "keys/old.pub"));

  for (const char* key : {"old", "sub/new"}) {
    SCOPED_TRACE(key);
    const auto again = run({"pubkey", "--private", "{keys}/" + std::string(key) + ".pem"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, vtest::read_file(tmp_ / "keys" / (std::string(key) + ".pub")));
  }

  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "keys/sub/new.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_ / "keys/sub/new.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(tmp_ / "keys/sub/new.pem.tmp"));
  EXPECT_FALSE(fs::exists(tmp_ / "keys/sub/new.pub.tmp"));

  // Signed with the private half, verified with the printed public half.
  ASSERT_EQ(run({"build", "--payload", "{payload}", "--out", "{out}", "--channel", "live", "--platform", "linux",
                 "--game-version", "1.2.0", "--launch", "vintaro", "--key", "{keys}/sub/new.pem"})
                .exit_code,
            0);
  const auto verified = run({"verify", "--tree", "{out}/live/linux", "--pubkey", pub.substr(0, pub.size() - 1)});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

// A private key written into a git work tree is written, with a warning;
// outside one, keygen says nothing on standard error.
TEST_F(Publisher, KeygenWarnsWhenTheKeyLandsInAGitWorkTree) {
  fs::create_directories(tmp_ / "checkout/.git");
  const auto inside = run({"keygen", "--private", "{keys}/../checkout/keys/release.pem"});
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "checkout/keys/release.pem"));
  EXPECT_NE(inside.err.find("vintaro-publish: warning: the private key "), std::string::npos) << inside.err;
  EXPECT_NE(inside.err.find(" lies in the git work tree " + (tmp_ / "checkout").string() + ": "), std::string::npos)
      << inside.err;

  const auto outside = run({"keygen", "--private", "{keys}/elsewhere/release.pem"});
  EXPECT_EQ(outside.exit_code, 0) << outside.err;
  EXPECT_EQ(outside.err, "");
}

TEST(LaunchPath, NamesAPayloadFileAsTheTargetPlatformComparesNames) {
  struct Case {
    const char* launch;
    const char* rel;
    const char* target;
    bool same;
  };
  const std::vector<Case> cases{
      {"vintaro", "vintaro", "linux", true},
      {"./bin//game", "bin/game", "linux", true},
      {"Vintaro", "vintaro", "linux", false},
      {"bin\\game", "bin/game", "linux", false},  // a backslash is part of a name there
      {"bin", "bin/game", "linux", false},
      {"bin/game/x", "bin/game", "linux", false},
      {"/bin/game", "bin/game", "linux", false},
      {"bin/../game", "game", "linux", false},
      {"", "", "linux", false},
      {"Vintaro.EXE", "vintaro.exe", "windows", true},
      {"BIN\\Game.exe", "bin/game.exe", "windows", true},
      {"\\bin\\game.exe", "bin/game.exe", "windows", false},
      {"C:game.exe", "game.exe", "windows", false},
      {"game.exe.", "game.exe", "windows", false},
      {"JOGO/\xc3\x81GUA.exe", "jogo/\xc3\xa1gua.exe", "windows", true},      // Á, á
      {"\xc5\xbd\xc3\xa1" "ba", "\xc5\xbe\xc3\x81" "BA", "windows", true},          // Ž, ž (an odd capital)
      {"\xce\xa3\xce\x9f\xce\xa6", "\xcf\x82\xce\xbf\xcf\x86", "windows", true},  // ΣΟΦ, ςοφ
      {"\xd0\x98\xd0\x93\xd0\xa0\xd0\x90", "\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0", "windows", true},  // ИГРА, игра
      {"\xc3\x9f", "SS", "windows", false},   // ß has no single capital
      {"\xc4\xb1", "I", "windows", false},    // dotless ı stays apart from I
      {"\xc3\xa1", "\xc3\x81", "linux", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manifest::same_payload_path(c.launch, c.rel, c.target), c.same)
        << c.launch << " / " << c.rel << " on " << c.target;
}

// ---------------------------------------------------------------- the store

// Bytes that compress about as well as game data: words of a small
// vocabulary drawn by a generator from `seed`.
std::string game_data(std::size_t n, std::uint32_t seed) {
  static const char* const words[] = {"sword ", "shield ", "0x7f3a ", "\n", "level_", "\x01\x02\x03", "dragon ",
                                      "mesh ", "texture ", "{\"hp\": 12}", "\t", "castle "};
  std::string out;
  while (out.size() < n) {
    seed = seed * 1103515245u + 12345u;
    out += words[(seed >> 16) % 12];
    if ((seed >> 8) % 7 == 0) out += std::to_string(seed % 1000);
  }
  out.resize(n);
  return out;
}

std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// A publisher whose payload also holds a chunked file (data/big.bin), a
// small one that compresses (data/level.txt) and one that does not
// (data/noise.bin).
class PublisherStore : public Publisher {
 protected:
  void SetUp() override {
    Publisher::SetUp();
    vtest::write_file(tmp_ / "payload/data/big.bin", game_data(3u << 20, 1));
    vtest::write_file(tmp_ / "payload/data/level.txt", game_data(100000, 3));
    vtest::write_file(tmp_ / "payload/data/noise.bin", noise(200000, 7));
  }

  vintaro_launcher::proc::RunResult build(const std::string& version, const std::string& channel = "live") {
    return run({"build", "--payload", "{payload}", "--out", "{out}", "--channel", channel, "--platform", "linux",
                "--game-version", version, "--launch", "vintaro", "--key", "{keys}/old.pem"});
  }

  manifest::json current(const std::string& channel = "live") const {
    return manifest::load(tmp_ / "out" / channel / "linux/manifest.json");
  }

  // The store's objects as "<hh>/<hex>", with their sizes.
  std::map<std::string, std::uintmax_t> objects() const {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_ / "out/store"))
      if (e.is_regular_file()) out[e.path().lexically_relative(tmp_ / "out/store").generic_string()] = e.file_size();
    return out;
  }

  std::string object(const std::string& hex) const {
    return vtest::read_file(tmp_ / "out/store" / store::object_path(hex));
  }

  std::string slice(const store::Digest& pack, std::uint64_t offset, std::size_t n) const {
    std::ifstream in(tmp_ / "out/store" / store::object_path(store::to_hex(pack)), std::ios::binary);
    std::string out(n, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(n));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(n));
    return out;
  }

  std::optional<store::Index> index_of(const manifest::json& m, const std::string& rel) const {
    for (const auto& c : m["store"]["chunked"]) {
      if (c["path"] != rel) continue;
      const std::string bytes = object(c["index"]);
      EXPECT_EQ(bytes.size(), c["size"].get<std::size_t>());
      EXPECT_EQ(store::to_hex(store::sha256(bytes)), c["index"]);
      return store::decode_index(bytes);
    }
    return std::nullopt;
  }

  std::optional<store::PackIndex> pack_index_of(const manifest::json& m) const {
    if (!m["store"].contains("packed")) return std::nullopt;
    const auto& member = m["store"]["packed"];
    const std::string bytes = object(member["index"]);
    EXPECT_EQ(bytes.size(), member["size"].get<std::size_t>());
    EXPECT_EQ(store::to_hex(store::sha256(bytes)), member["index"]);
    return store::decode_pack_index(bytes);
  }

  // Every file of the manifest read back from the store as a launcher
  // assembles it, compared with the payload; every small file also in a
  // pack, as the same bytes as its whole object.
  void expect_store_holds(const manifest::json& m) const {
    ASSERT_EQ(m["store"]["format"], 1);
    const auto packs = pack_index_of(m);
    ASSERT_TRUE(packs);
    std::size_t next = 0;
    for (std::size_t number = 0; number < m["game"]["files"].size(); ++number) {
      const auto& f = m["game"]["files"][number];
      const std::string rel = f["path"];
      SCOPED_TRACE(rel);
      const std::size_t size = f["size"];
      std::string content;
      if (auto index = index_of(m, rel)) {
        EXPECT_GE(size, store::CHUNKED_FROM);
        EXPECT_GT(index->chunks.size(), 1u);
        for (const auto& c : index->chunks) {
          std::string chunk;
          ASSERT_TRUE(store::unpack(slice(index->packs[c.pack], c.offset, c.stored), c.size, chunk));
          EXPECT_EQ(store::sha256(chunk), c.digest);
          content += chunk;
        }
      } else {
        EXPECT_LT(size, store::CHUNKED_FROM);
        const std::string whole = object(f["sha256"]);
        ASSERT_TRUE(store::unpack(whole, size, content));
        ASSERT_LT(next, packs->files.size());
        const auto& ref = packs->files[next++];
        EXPECT_EQ(ref.file, number);
        EXPECT_EQ(slice(packs->packs[ref.pack], ref.offset, ref.stored), whole);
      }
      EXPECT_EQ(manifest::sha256_hex(content), f["sha256"]);
      EXPECT_EQ(content, vtest::read_file(tmp_ / "payload" / rel));
    }
    EXPECT_EQ(next, packs->files.size());
  }

  // The chunk index of data/big.bin in history record n of live/linux and the
  // one pack it names.
  std::pair<std::string, std::string> history_index(int n) const {
    char name[16];
    std::snprintf(name, sizeof name, "%06d.json", n);
    const auto m = manifest::load(tmp_ / "out/live/linux/history" / name);
    const auto index = index_of(m, "data/big.bin");
    EXPECT_TRUE(index && index->packs.size() == 1);
    return {m["store"]["chunked"][0]["index"], index ? store::to_hex(index->packs[0]) : ""};
  }

  // The top index of data/big.bin in a manifest, read back and checked
  // against its name, and the name of its last page pack.
  std::pair<store::TopIndex, std::string> pages_of(const manifest::json& m) const {
    const auto& member = m["store"]["chunked"][0]["pages"];
    const std::string bytes = object(member["index"]);
    EXPECT_EQ(store::to_hex(store::sha256(bytes)), member["index"]);
    auto top = store::decode_top_index(bytes);
    EXPECT_TRUE(top);
    if (!top) return {};
    return {*top, top->packs.empty() ? "" : store::to_hex(top->packs.back())};
  }

  std::string pubkey() const {
    const std::string pub = vtest::read_file(tmp_ / "keys/old.pub");
    return pub.substr(0, pub.size() - 1);
  }
};

TEST_F(PublisherStore, BuildStoresEveryFileAndALaterBuildOnlyWhatIsNew) {
  auto r = build("1.2.0");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto first = objects();
  EXPECT_NE(r.out.find("store: " + std::to_string(first.size()) + " new objects"), std::string::npos) << r.out;
  const auto m1 = current();
  expect_store_holds(m1);
  // Compressed only when that is smaller: the noise is stored as it is.
  EXPECT_LT(object(manifest::sha256_hex(game_data(100000, 3))).size(), 50000u);
  EXPECT_EQ(object(manifest::sha256_hex(noise(200000, 7))), noise(200000, 7));

  // A few bytes inserted in the middle of the large file, a small file changed.
  std::string big = game_data(3u << 20, 1);
  big.insert(big.size() / 2, "a new line of dialogue\n");
  vtest::write_file(tmp_ / "payload/data/big.bin", big);
  vtest::write_file(tmp_ / "payload/data/readme.txt", "new text");
  r = build("1.2.1");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto m2 = current();
  expect_store_holds(m2);
  auto second = objects();
  std::map<std::string, std::uintmax_t> added;
  for (const auto& [name, size] : second)
    if (!first.count(name)) added[name] = size;
  // The changed small file, the new pack index, the large file's new index
  // and one pack with its new chunks, its new top index and one pack with
  // its changed pages: nothing else. The first build's small-file pack is
  // kept (nearly all of it is still this release's); the changed file lies
  // alone in a new one, whose bytes are its whole object's, so that is one
  // object.
  ASSERT_EQ(added.size(), 6u);
  EXPECT_TRUE(added.count(store::object_path(manifest::sha256_hex("new text"))));
  const auto packs_1 = pack_index_of(m1), packs_2 = pack_index_of(m2);
  ASSERT_TRUE(packs_1 && packs_2);
  ASSERT_EQ(packs_1->packs.size(), 1u);
  ASSERT_EQ(packs_2->packs.size(), 2u);
  EXPECT_EQ(packs_2->packs[0], packs_1->packs[0]);
  EXPECT_EQ(store::to_hex(packs_2->packs[1]), manifest::sha256_hex("new text"));
  EXPECT_TRUE(added.count(store::object_path(m2["store"]["packed"]["index"].get<std::string>())));
  const auto index = index_of(m2, "data/big.bin");
  ASSERT_TRUE(index);
  EXPECT_TRUE(added.count(store::object_path(m2["store"]["chunked"][0]["index"].get<std::string>())));
  std::uintmax_t new_bytes = 0;
  for (const auto& [name, size] : added) new_bytes += size;
  EXPECT_NE(r.out.find("store: 6 new objects, " + std::to_string(new_bytes) + " bytes"), std::string::npos) << r.out;
  // Only the page around the insertion is new (two when the insertion moved
  // a page's end); every other page is the first build's, where it was.
  const auto top_1 = pages_of(m1).first, top_2 = pages_of(m2).first;
  ASSERT_GE(top_1.pages.size(), 2u);
  ASSERT_EQ(top_1.packs.size(), 1u);
  ASSERT_EQ(top_2.packs.size(), 2u);
  std::size_t new_pages = 0;
  for (const auto& page : top_2.pages) {
    if (top_2.packs[page.pack] == top_1.packs[0]) continue;
    ++new_pages;
    EXPECT_TRUE(added.count(store::object_path(store::to_hex(top_2.packs[page.pack]))));
  }
  EXPECT_GE(new_pages, 1u);
  EXPECT_LE(new_pages, 2u);
  // The new chunks lie side by side in the new pack, in file order; the
  // others stay where the first build put them.
  std::size_t fresh = 0;
  std::uint64_t next = 0;
  for (const auto& c : index->chunks) {
    if (!added.count(store::object_path(store::to_hex(index->packs[c.pack])))) continue;
    EXPECT_EQ(c.offset, next);
    next = c.offset + c.stored;
    ++fresh;
  }
  EXPECT_GE(fresh, 1u);
  EXPECT_LE(fresh, 3u) << "an insertion moves only the cuts around it";

  r = build("1.2.1");  // the same again: no new pack, no new index
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("store: 0 new objects, 0 bytes"), std::string::npos) << r.out;
  EXPECT_EQ(objects(), second);
  EXPECT_EQ(current()["store"]["packed"], m2["store"]["packed"]);
  EXPECT_EQ(run({"verify", "--tree", "{out}/live/linux", "--pubkey", pubkey()}).exit_code, 0);
}

// verify --tree takes the tree's root, as prune does: every release in it, or
// the ones --channel and --platform pick; a release's own folder (the form
// it took before) is still checked alone.
TEST_F(PublisherStore, VerifyTakesTheTreesRootAndStillAReleasesFolder) {
  ASSERT_EQ(build("1.2.0", "live").exit_code, 0);
  ASSERT_EQ(build("1.3.0", "beta").exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exactly, with "N" for "<n> files verified, <k> store objects verified"
    std::string err;  // a part of standard error; "" when it must be empty
  };
  const std::vector<Case> cases{
      {{"--tree", "{out}"}, 0, "beta/linux: OK: signature valid, N\nlive/linux: OK: signature valid, N\n", ""},
      {{"--tree", "{out}/", "--channel", "live"}, 0, "live/linux: OK: signature valid, N\n", ""},
      {{"--tree", "{out}", "--channel", "live", "--platform", "linux"}, 0, "live/linux: OK: signature valid, N\n", ""},
      {{"--tree", "{out}/live/linux"}, 0, "OK: signature valid, N\n", ""},
      {{"--tree", "{out}", "--platform", "windows"}, 1, "", "no release for */windows in "},
      {{"--tree", "{out}/live/linux", "--channel", "live"}, 1, "", "--channel and --platform go with the tree's root"},
      {{"--tree", "{out}/nothing"}, 1, "", "release tree not found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--pubkey", pubkey()});
    const auto r = run(args);
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : std::string()));
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(std::regex_replace(r.out, std::regex("\\d+ files verified, \\d+ store objects verified"), "N"), c.out);
    if (c.err.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // A damaged release is named with its channel; the other one still passes.
  vtest::write_file(tmp_ / "out/beta/linux/payload/vintaro", "gamf");
  const auto r = run({"verify", "--tree", "{out}", "--pubkey", pubkey()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("vintaro-publish: beta/linux: digest mismatch: vintaro\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("live/linux: OK: signature valid"), std::string::npos) << r.out;
}

TEST_F(PublisherStore, BuildWritesTheSameTreeWhateverTheNumberOfThreads) {
  // A large file of several batches whose second half repeats its first
  // (chunks met again in a later batch), many small files with some
  // contents twice, then a release with an insertion and changed files.
  const std::string half = game_data(20u << 20, 11);
  vtest::write_file(tmp_ / "payload/data/big.bin", half + half);
  for (int i = 0; i < 300; ++i)
    vtest::write_file(tmp_ / "payload/small" / (std::to_string(i) + ".txt"), game_data(1000 + 37 * i, i % 250));
  const auto build_both = [&](const std::string& version) {
    for (const char* threads : {"1", "3"}) {
      const auto r = run({"build", "--payload", "{payload}", "--out", std::string("{out}-") + threads, "--channel",
                          "live", "--platform", "linux", "--game-version", version, "--launch", "vintaro",
                          "--unsigned", "--generated-at", "2026-01-01T00:00:00Z", "--threads", threads});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  };
  const auto tree = [&](const char* threads) {
    std::map<std::string, std::string> out;
    const fs::path root = tmp_ / (std::string("out-") + threads);
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = vtest::read_file(e.path());
    return out;
  };
  build_both("1.0.0");
  std::string big = half + half;
  big.insert(big.size() / 3, "an inserted line\n");
  vtest::write_file(tmp_ / "payload/data/big.bin", big);
  vtest::write_file(tmp_ / "payload/small/7.txt", "rewritten");
  fs::remove(tmp_ / "payload/small/8.txt");
  build_both("1.0.1");
  const auto one = tree("1"), three = tree("3");
  EXPECT_GT(one.size(), 300u);
  ASSERT_EQ(one.size(), three.size());
  for (const auto& [name, bytes] : one) {
    const auto it = three.find(name);
    ASSERT_NE(it, three.end()) << name;
    EXPECT_TRUE(it->second == bytes) << name << " differs";
  }
}

TEST_F(PublisherStore, BuildRefusesALowerVersionThanThePublishedOneBeforeWritingAnything) {
  ASSERT_EQ(build("1.2.0").exit_code, 0);
  const auto before = snapshot();
  const auto refused = build("1.1.9");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("vintaro-publish: --game-version 1.1.9 is lower than 1.2.0, already published for "
                             "live/linux; launchers refuse to go down: publish the old content under a higher "
                             "version instead (e.g. 1.2.1)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(build("1.1.9", "beta").exit_code, 0);  // another channel has its own versions
  EXPECT_EQ(build("1.2.0").exit_code, 0);          // the same version again
}

TEST_F(PublisherStore, PruneRemovesWhatOnlyOlderReleasesNeed) {
  // beta has a file that live drops; live then replaces its large file.
  fs::remove(tmp_ / "payload/data/big.bin");
  vtest::write_file(tmp_ / "payload/data/old.txt", "kept by beta");
  ASSERT_EQ(build("1.0.0", "beta").exit_code, 0);
  ASSERT_EQ(build("1.0.0").exit_code, 0);
  fs::remove(tmp_ / "payload/data/old.txt");
  vtest::write_file(tmp_ / "payload/data/big.bin", game_data(3u << 20, 1));
  ASSERT_EQ(build("1.1.0").exit_code, 0);
  vtest::write_file(tmp_ / "payload/data/big.bin", game_data((3u << 20) + 5, 2));
  ASSERT_EQ(build("1.2.0").exit_code, 0);
  const auto before = objects();
  const auto index_110 = history_index(2);
  const auto pages_110 = pages_of(manifest::load(tmp_ / "out/live/linux/history/000002.json"));
  const std::string top_110 = manifest::load(tmp_ / "out/live/linux/history/000002.json")["store"]["chunked"][0]
                                                                                        ["pages"]["index"];

  auto r = run({"prune", "--tree", "{out}", "--keep", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(objects(), before);
  EXPECT_EQ(r.out, "live/linux/history/000001.json\n");
  EXPECT_NE(r.err.find("prune: removed 0 objects (0 bytes), 1 history records"), std::string::npos) << r.err;

  // Left by an interrupted build.
  vtest::write_file(tmp_ / "out/store/pack.tmp", "half a pack");
  vtest::write_file(tmp_ / "out/live/linux/.publish.tmp", "half a file");
  // Every path that goes, relative to the tree: a dry run lists them and
  // removes nothing, the prune then lists the same as it removes them.
  const std::set<std::string> going{"live/linux/history/000002.json", "live/linux/.publish.tmp", "store/pack.tmp",
                                    "store/" + store::object_path(index_110.first),
                                    "store/" + store::object_path(index_110.second),
                                    "store/" + store::object_path(top_110),
                                    "store/" + store::object_path(pages_110.second)};
  const auto listed = [](const std::string& out) {
    std::set<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) paths.insert(line);
    return paths;
  };
  r = run({"prune", "--tree", "{out}", "--keep", "1", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed(r.out), going);
  EXPECT_NE(r.err.find("prune: would remove 4 objects"), std::string::npos) << r.err;
  EXPECT_EQ(objects().size(), before.size() + 1) << "nothing removed, the stray pack.tmp included";
  EXPECT_TRUE(fs::exists(tmp_ / "out/live/linux/history/000002.json"));
  r = run({"prune", "--tree", "{out}", "--keep", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listed(r.out), going);
  // 1.1.0's large file (its index, the pack of its chunks, its top index and
  // the pack of its pages) is gone; beta's old.txt, which live dropped, and
  // everything 1.2.0 needs stays.
  auto expected = before;
  std::uintmax_t bytes = 0;
  for (const auto& hex : {index_110.first, index_110.second, top_110, pages_110.second}) {
    bytes += before.at(store::object_path(hex));
    expected.erase(store::object_path(hex));
  }
  EXPECT_EQ(objects(), expected);
  EXPECT_NE(r.err.find("prune: removed 4 objects (" + std::to_string(bytes) +
                       " bytes), 1 history records, 2 temporary files"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(tmp_ / "out/live/linux/.publish.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "out/live/linux/history"), fs::directory_iterator()), 1);
  expect_store_holds(current());
  for (const char* tree : {"{out}/live/linux", "{out}/beta/linux"})
    EXPECT_EQ(run({"verify", "--tree", tree, "--pubkey", pubkey()}).exit_code, 0) << tree;
}

TEST_F(PublisherStore, VerifyNamesEveryStoreObjectThatIsMissingOrDamaged) {
  ASSERT_EQ(build("1.2.0").exit_code, 0);
  const auto m = current();
  const auto index = index_of(m, "data/big.bin");
  ASSERT_TRUE(index);
  const std::string pack = store::to_hex(index->packs[0]), readme = manifest::sha256_hex("text");
  auto flip = [&](const std::string& hex, std::uint64_t at) {
    const fs::path p = tmp_ / "out/store" / store::object_path(hex);
    std::string bytes = vtest::read_file(p);
    bytes[at] ^= 1;
    vtest::write_file(p, bytes);
  };
  // data/level.txt's bytes in its small-file pack.
  const auto packs = pack_index_of(m);
  ASSERT_TRUE(packs);
  std::size_t level = 0;
  while (m["game"]["files"][level]["path"] != "data/level.txt") ++level;
  const auto level_ref = *std::find_if(packs->files.begin(), packs->files.end(),
                                       [&](const store::PackedRef& ref) { return ref.file == level; });
  const std::string small_pack = store::to_hex(packs->packs[level_ref.pack]);
  flip(readme, 0);
  flip(pack, index->chunks[2].offset + 3);
  flip(small_pack, level_ref.offset + level_ref.stored / 2);
  fs::remove(tmp_ / "out/store" / store::object_path(manifest::sha256_hex(noise(200000, 7))));
  const auto r = run({"verify", "--tree", "{out}/live/linux", "--pubkey", pubkey()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  for (const std::string& problem :
       {"store object does not match its digest: " + store::object_path(readme) + " (data/readme.txt)\n",
        "chunk 2 of data/big.bin (pack " + store::object_path(pack) + ", offset " +
            std::to_string(index->chunks[2].offset) + ") does not match its digest\n",
        "store object missing: " + store::object_path(manifest::sha256_hex(noise(200000, 7))) + " (data/noise.bin)\n",
        "packed data/level.txt (pack " + store::object_path(small_pack) + ", offset " +
            std::to_string(level_ref.offset) + ") does not match its digest\n"})
    EXPECT_NE(r.err.find("vintaro-publish: " + problem), std::string::npos) << r.err;
  // Only what was damaged: the other small files' packed bytes are fine.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
}

// A build that fails on its way leaves the release published before it
// live, byte for byte (manifest, signature, payload), with its history
// record the newest, and nothing of its own in the platform folder.
TEST_F(PublisherStore, ABuildThatFailsLeavesThePreviousReleaseLive) {
  ASSERT_EQ(build("1.2.0").exit_code, 0);
  const fs::path live = tmp_ / "out/live/linux";
  const auto published = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(live)) {
      const std::string rel = e.path().lexically_relative(live).generic_string();
      if (rel.rfind("history", 0) != 0)
        out[rel] = e.is_regular_file() ? manifest::sha256_hex(vtest::read_file(e.path())) : "<dir>";
    }
    return out;
  };
  const auto before = published();
  // The next build cannot write its history record.
  fs::rename(live / "history", tmp_ / "history.saved");
  vtest::write_file(live / "history", "not a folder");
  vtest::write_file(tmp_ / "payload/data/readme.txt", "new text");
  const auto failed = build("1.3.0");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(published(), before);
  fs::remove(live / "history");
  fs::rename(tmp_ / "history.saved", live / "history");
  EXPECT_EQ(vtest::read_file(live / "history/000001.json"), vtest::read_file(live / "manifest.json"));
  const auto verified = run({"verify", "--tree", "{out}/live/linux", "--pubkey", pubkey()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

// prune and verify never follow a link out of the tree they are given: a
// channel, a history folder or a payload file that leads into another tree
// is refused, named, and the other tree keeps everything. (The other tree
// holds the same two releases, so that the store given could serve its
// records too.)
TEST_F(PublisherStore, PruneAndVerifyRefuseALinkOutOfTheirTree) {
  const fs::path other = tmp_ / "other";
  for (const char* version : {"1.0.0", "1.1.0"}) {
    vtest::write_file(tmp_ / "payload/data/readme.txt", std::string("text of ") + version);
    for (const std::string& out : {std::string("{out}"), other.string()}) {
      const auto r = run({"build", "--payload", "{payload}", "--out", out, "--channel", "live", "--platform", "linux",
                          "--game-version", version, "--launch", "vintaro", "--key", "{keys}/old.pem"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  const auto contents = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file())
        out[e.path().lexically_relative(root).generic_string()] = manifest::sha256_hex(vtest::read_file(e.path()));
    return out;
  };
  const auto before = contents(other);
  const fs::path history = tmp_ / "out/live/linux/history";
  fs::rename(history, tmp_ / "history.saved");
  struct Case {
    const char* link;
    fs::path target;
  };
  for (const Case& c : {Case{"beta", other / "live"}, Case{"live/linux/history", other / "live/linux/history"}}) {
    SCOPED_TRACE(c.link);
    fs::create_directory_symlink(c.target, tmp_ / "out" / c.link);
    const auto r = run({"prune", "--tree", "{out}", "--keep", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("vintaro-publish: ") + c.link + " (to " + c.target.string() +
                         ") is a link out of the tree; prune follows none: nothing removed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(contents(other), before);
    fs::remove(tmp_ / "out" / c.link);
  }
  fs::rename(tmp_ / "history.saved", history);

  const fs::path readme = tmp_ / "out/live/linux/payload/data/readme.txt";
  vtest::write_file(tmp_ / "elsewhere/readme.txt", vtest::read_file(readme));
  fs::remove(readme);
  fs::create_symlink(tmp_ / "elsewhere/readme.txt", readme);
  const auto r = run({"verify", "--tree", "{out}/live/linux", "--pubkey", pubkey()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("vintaro-publish: payload/data/readme.txt (to " + (tmp_ / "elsewhere/readme.txt").string() +
                       ") is a link out of the tree; verify follows none"),
            std::string::npos)
      << r.err;
}

// Two builds into one tree at once, each with new chunks and small files
// for the store: each waits for the other or goes first, and both releases
// verify.
TEST_F(PublisherStore, TwoBuildsIntoOneTreeAtOnceBothVerify) {
  fs::copy(tmp_ / "payload", tmp_ / "payload2", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  vtest::write_file(tmp_ / "payload/data/big.bin", game_data(16u << 20, 11));
  vtest::write_file(tmp_ / "payload2/data/big.bin", game_data(16u << 20, 12));
  vtest::write_file(tmp_ / "payload2/data/level.txt", game_data(100000, 13));
  auto linux_build = std::async(std::launch::async, [&] { return build("1.2.0"); });
  auto windows_build = std::async(std::launch::async, [&] {
    return run({"build", "--payload", (tmp_ / "payload2").string(), "--out", "{out}", "--channel", "live",
                "--platform", "windows", "--game-version", "1.2.0", "--launch", "vintaro", "--key", "{keys}/old.pem"});
  });
  for (auto* r : {&linux_build, &windows_build}) {
    const auto done = r->get();
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
  for (const char* tree : {"{out}/live/linux", "{out}/live/windows"}) {
    const auto verified = run({"verify", "--tree", tree, "--pubkey", pubkey()});
    EXPECT_EQ(verified.exit_code, 0) << tree << "\n" << verified.err;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "out/.publish.lock"));
}

// An object already in the store is taken as it is only when its bytes are
// what its name says: the next build writes a damaged one again.
// A release that changes a little of a large game writes little: a file the
// live release holds with the same bytes and mode is linked from it, not
// copied. A changed file, a changed mode, a live copy that no longer holds
// its listed bytes, and one reached through a link out of the tree are
// copied from the payload.
TEST_F(PublisherStore, ABuildLinksTheLiveReleasesUnchangedFilesAndCopiesTheRest) {
  ASSERT_EQ(build("1.2.0").exit_code, 0);
  const fs::path live = tmp_ / "out/live/linux/payload";
  const std::vector<std::string> rels = {"vintaro",           "bin/Game.exe",   "data/readme.txt", "data/big.bin",
                                         "data/level.txt",    "data/noise.bin"};
  // Each live file kept under a second name, so that no new file can take
  // its inode once the old payload is removed.
  for (std::size_t i = 0; i < rels.size(); ++i) fs::create_hard_link(live / rels[i], tmp_ / ("kept" + std::to_string(i)));
  // A live folder that is a link out of the tree: nothing is linked from it.
  fs::create_directories(tmp_ / "outside");
  fs::rename(live / "bin", tmp_ / "outside/bin");
  fs::create_directory_symlink(tmp_ / "outside/bin", live / "bin");
  vtest::write_file(tmp_ / "payload/data/level.txt", game_data(100000, 4));
  fs::permissions(tmp_ / "payload/vintaro", fs::perms(0755), fs::perm_options::replace);
  std::string damaged = vtest::read_file(live / "data/noise.bin");
  damaged[damaged.size() / 2] ^= 1;
  {
    std::ofstream out(live / "data/noise.bin", std::ios::binary | std::ios::in);  // in place, same inode
    out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  }

  const auto r = build("1.3.0");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::set<std::string> copied = {"vintaro", "bin/Game.exe", "data/level.txt", "data/noise.bin"};
  for (std::size_t i = 0; i < rels.size(); ++i)
    EXPECT_EQ(fs::equivalent(live / rels[i], tmp_ / ("kept" + std::to_string(i))), !copied.count(rels[i])) << rels[i];
  const auto m = current();
  for (const auto& f : m["game"]["files"]) {
    const std::string rel = f["path"];
    const std::string digest = manifest::sha256_hex(vtest::read_file(live / rel));
    EXPECT_EQ(digest, manifest::sha256_hex(vtest::read_file(tmp_ / "payload" / rel))) << rel;
    EXPECT_EQ(digest, f["sha256"]) << rel;
  }
  EXPECT_EQ(fs::status(live / "vintaro").permissions() & fs::perms::mask, fs::perms(0755));
  const auto verified = run({"verify", "--tree", "{out}/live/linux", "--pubkey", pubkey()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

TEST_F(PublisherStore, ABuildWritesADamagedObjectAgain) {
  ASSERT_EQ(build("1.2.0").exit_code, 0);
  const auto m = current();
  const auto index = index_of(m, "data/big.bin");
  const auto packs = pack_index_of(m);
  ASSERT_TRUE(index && packs);
  for (const std::string& hex :
       {manifest::sha256_hex("text"), store::to_hex(index->packs[0]), store::to_hex(packs->packs[0]),
        m["store"]["chunked"][0]["index"].get<std::string>()}) {
    const fs::path p = tmp_ / "out/store" / store::object_path(hex);
    std::string bytes = vtest::read_file(p);
    bytes[bytes.size() / 2] ^= 1;
    vtest::write_file(p, bytes);
  }
  ASSERT_NE(run({"verify", "--tree", "{out}/live/linux", "--pubkey", pubkey()}).exit_code, 0);
  const auto again = build("1.2.0");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("store: 4 new objects"), std::string::npos) << again.out;
  const auto verified = run({"verify", "--tree", "{out}/live/linux", "--pubkey", pubkey()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(current()["store"], m["store"]);
}

}  // namespace
