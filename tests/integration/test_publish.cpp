// The release publisher run as a program: refusals that leave no release tree
// and no key file touched, the key commands, and the rule by which a launch
// path names a payload file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "support/test_support.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace fs = std::filesystem;
namespace manifest = vintaro_launcher::manifest;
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
                "is not a file of the payload"}),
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

}  // namespace
