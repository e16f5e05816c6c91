// Updates from the release store against a local static server with the
// publisher's real trees: an install, an update that reuses the chunks in
// place, the fall back to payload/ for an object that is missing or wrong,
// and an update that finishes the release it started while the next one is
// published.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/release/store.hpp"
#include "vintaro_launcher/release/updater.hpp"

namespace fs = std::filesystem;
namespace u = vintaro_launcher::updater;
namespace store = vintaro_launcher::store;
using vintaro_launcher::config::Config;
using namespace std::chrono_literals;

namespace {

using vtest::game_like;

class StoreUpdate : public ::testing::Test {
 public:
  vtest::TempDir tmp;
  fs::path www = tmp / "www";
  fs::path inst = tmp / "inst";
  std::map<std::string, std::string> files;  // the payload as published last

  void publish(const std::string& version) {
    fs::remove_all(tmp / "payload");
    for (const auto& [path, content] : files) vtest::write_file(tmp / "payload" / path, content);
    const auto r = vintaro_launcher::proc::run_capture(
        {(vtest::build_dir() / "vintaro-publish").string(), "build", "--payload", (tmp / "payload").string(), "--out",
         www.string(), "--channel", "dev", "--platform", "linux", "--game-version", version, "--launch", "game",
         "--unsigned"},
        120s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  Config cfg(const vselftest::ReleaseServer& server) const {
    Config c;
    c.base_url = server.base_url();
    c.channel = "dev";
    c.platform = "linux";
    c.install_dir = inst;
    return c;
  }

  void expect_installed() const {
    for (const auto& [path, content] : files) EXPECT_TRUE(vtest::read_file(inst / path) == content) << path;
  }

  static std::size_t count(const std::vector<std::string>& requests, const std::string& what) {
    std::size_t n = 0;
    for (const auto& line : requests) n += line.find(what) != std::string::npos;
    return n;
  }

  // The store object that holds `content` whole.
  fs::path object_of(const std::string& content) const {
    return www / "store" / store::object_path(store::to_hex(store::sha256(content)));
  }
};

TEST_F(StoreUpdate, InstallsThenUpdatesFetchingOnlyWhatChanged) {
  const std::string pak = game_like(6u << 20, 1);
  files["game"] = "#!/bin/sh\nexit 0\n";
  files["data/game.pak"] = pak;
  for (int i = 0; i < 20; ++i) files["data/small/" + std::to_string(i) + ".txt"] = game_like(3000 + 500 * i, 100 + i);
  publish("1.0.0");
  vselftest::ReleaseServer server(www, {"--ranges"});
  const Config c = cfg(server);

  u::apply_locked(c.source(), u::fetch_manifest(c.source()));
  expect_installed();
  EXPECT_EQ(count(server.requests(), "/payload/"), 0u) << "everything came from the store";
  EXPECT_LT(server.bytes_sent(), pak.size()) << "the pak is stored compressed";

  // The next release: four edits in the pak, one of them an insertion; one
  // small file changed, one added, one removed.
  std::string next = pak;
  for (std::size_t at : {1'000'000u, 2'500'000u, 5'000'000u}) {
    for (std::size_t i = 0; i < 4000; ++i) next[at + i] = static_cast<char>(next[at + i] ^ 0x33);
  }
  next.insert(200'000, game_like(1024, 77));
  files["data/game.pak"] = next;
  files["data/small/3.txt"] = "changed";
  files["data/small/new.txt"] = "added";
  files.erase("data/small/4.txt");
  publish("1.1.0");
  const std::uint64_t before = server.bytes_sent();
  const std::size_t asked_before = server.requests().size();
  u::apply_locked(c.source(), u::fetch_manifest(c.source()));
  expect_installed();
  EXPECT_FALSE(fs::exists(inst / "data/small/4.txt"));
  const std::uint64_t update = server.bytes_sent() - before;
  // Four edits touch a few chunks of about 16 KiB each, sent compressed;
  // the chunk index is about 44 bytes per chunk.
  EXPECT_LT(update, 600'000u) << "the update fetched " << update << " bytes";
  std::vector<std::string> asked = server.requests();
  asked.erase(asked.begin(), asked.begin() + static_cast<long>(asked_before));
  EXPECT_EQ(count(asked, "/payload/"), 0u);
  EXPECT_LE(count(asked, "Range: bytes="), 5u) << "adjacent chunks come in one request";
  EXPECT_EQ(count(asked, "small/"), 0u);
}

// Whatever goes wrong in the store, the file still arrives, from payload/.
TEST_F(StoreUpdate, FallsBackToPayloadForAnObjectThatIsMissingOrWrong) {
  files["game"] = "#!/bin/sh\nexit 0\n";
  files["small.txt"] = game_like(5000, 3);
  files["big.bin"] = game_like(2u << 20, 4);
  struct Case {
    const char* what;
    std::function<void(StoreUpdate&)> damage;
    const char* refetched;
  };
  const std::vector<Case> cases{
      {"whole object missing", [](StoreUpdate& t) { fs::remove(t.object_of(t.files["small.txt"])); }, "small.txt"},
      {"whole object corrupt",
       [](StoreUpdate& t) {
         const fs::path p = t.object_of(t.files["small.txt"]);
         std::string bytes = vtest::read_file(p);
         bytes[bytes.size() / 2] ^= 1;
         vtest::write_file(p, bytes);
       },
       "small.txt"},
      {"pack corrupt",
       [](StoreUpdate& t) {
         // The largest object is the pack.
         fs::path pack;
         for (const auto& e : fs::recursive_directory_iterator(t.www / "store"))
           if (e.is_regular_file() && (pack.empty() || e.file_size() > fs::file_size(pack))) pack = e.path();
         std::string bytes = vtest::read_file(pack);
         bytes[bytes.size() / 3] ^= 1;
         vtest::write_file(pack, bytes);
       },
       "big.bin"},
      {"store gone", [](StoreUpdate& t) { fs::remove_all(t.www / "store"); }, "big.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(www);
    fs::remove_all(inst);
    publish("1.0.0");
    c.damage(*this);
    vselftest::ReleaseServer server(www, {"--ranges"});
    const Config conf = cfg(server);
    u::apply_locked(conf.source(), u::fetch_manifest(conf.source()));
    expect_installed();
    EXPECT_EQ(count(server.requests(), std::string("/payload/") + c.refetched), 1u);
  }
}

// A release accepted before the next one was published is installed as it
// was: its objects stay, whatever payload/ now holds.
TEST_F(StoreUpdate, AnUpdateInFlightFinishesTheReleaseItStarted) {
  files["game"] = "#!/bin/sh\nexit 0\n";
  files["big.bin"] = game_like(3u << 20, 9);
  files["a.txt"] = "first release";
  publish("1.0.0");
  const auto first = files;
  vselftest::ReleaseServer server(www, {"--ranges"});
  const Config c = cfg(server);
  const auto accepted = u::fetch_manifest(c.source());

  files["big.bin"] = game_like(3u << 20, 10);
  files["a.txt"] = "second release";
  publish("1.1.0");
  u::apply_locked(c.source(), accepted);
  files = first;
  expect_installed();
  EXPECT_EQ(count(server.requests(), "/payload/"), 0u);
}

// A ".part" that an interrupted assembly left keeps the whole chunks it
// holds from its start; what follows them is cut off and fetched.
TEST_F(StoreUpdate, AnInterruptedAssemblyContinuesFromItsPart) {
  const std::string big = game_like(3u << 20, 21);
  files["game"] = "#!/bin/sh\nexit 0\n";
  files["big.bin"] = big;
  publish("1.0.0");
  vselftest::ReleaseServer server(www, {"--ranges"});
  const Config c = cfg(server);
  u::apply_locked(c.source(), u::fetch_manifest(c.source()));
  const std::uint64_t whole = server.bytes_sent();

  fs::remove_all(inst);
  vtest::write_file(inst / "big.bin.part", big.substr(0, 2u << 20) + "not the release's bytes");
  u::apply_locked(c.source(), u::fetch_manifest(c.source()));
  expect_installed();
  EXPECT_FALSE(fs::exists(inst / "big.bin.part"));
  const std::uint64_t resumed = server.bytes_sent() - whole;
  EXPECT_LT(resumed, whole / 2) << "the kept two thirds were not fetched again";
  EXPECT_EQ(count(server.requests(), "/payload/"), 0u);
}

}  // namespace
