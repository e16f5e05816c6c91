// Updates from the release store against a local static server with the
// publisher's real trees: an install, an update that reuses the chunks in
// place, the fall back to payload/ for an object that is missing or wrong,
// an update that finishes the release it started while the next one is
// published, and small files fetched in runs out of their packs.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/release_fixture.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/release/manifest.hpp"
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
  std::set<std::string> executables;         // those of its files published with mode 0755

  void publish(const std::string& version) {
    fs::remove_all(tmp / "payload");
    for (const auto& [path, content] : files) {
      vtest::write_file(tmp / "payload" / path, content);
      if (executables.count(path))
        fs::permissions(tmp / "payload" / path, fs::perms::owner_exec, fs::perm_options::add);
    }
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

  // Bytes that do not compress.
  static std::string noise(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    for (auto& c : out) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      c = static_cast<char>(seed >> 24);
    }
    return out;
  }

  // `n` small files of a few KiB under data/small/, from `seed`.
  void add_small_files(int n, std::uint64_t seed) {
    for (int i = 0; i < n; ++i)
      files["data/small/" + std::to_string(1000 + i) + ".txt"] = game_like(2000 + 97 * (i % 50), seed + i);
  }

  nlohmann::ordered_json manifest() const {
    return vintaro_launcher::manifest::load(www / "dev/linux/manifest.json");
  }

  // Where the published release's pack index places `path`: the pack's
  // object and the file's offset and stored bytes there.
  struct Packed {
    fs::path pack;
    std::uint64_t offset = 0;
    std::uint32_t stored = 0;
  };
  Packed packed(const std::string& path) const {
    const auto m = manifest();
    const auto& member = m["store"]["packed"];
    const auto index = store::decode_pack_index(
        vtest::read_file(www / "store" / store::object_path(member["index"].get<std::string>())));
    EXPECT_TRUE(index);
    std::uint64_t number = 0;
    while (m["game"]["files"][number]["path"] != path) ++number;
    for (const auto& ref : index->files)
      if (ref.file == number)
        return {www / "store" / store::object_path(store::to_hex(index->packs[ref.pack])), ref.offset, ref.stored};
    ADD_FAILURE() << path << " is not packed";
    return {};
  }

  // Applies the published release, with what it notes for the log.
  std::vector<std::string> apply(const Config& c) {
    std::vector<std::string> notes;
    u::ApplyControl control;
    control.on_note = [&notes](const std::string& text) { notes.push_back(text); };
    u::apply_locked(c.source(), u::fetch_manifest(c.source()), nullptr, nullptr, control);
    return notes;
  }

  static std::size_t whole_objects_of(const std::vector<std::string>& requests,
                                      const std::map<std::string, std::string>& files) {
    std::size_t n = 0;
    for (const auto& [path, content] : files) n += count(requests, store::to_hex(store::sha256(content)));
    return n;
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
  // One range for the changed pages of the chunk index, which lie side by
  // side in the release's page pack, and one per changed place.
  EXPECT_LE(count(asked, "Range: bytes="), 6u) << "adjacent chunks come in one request";
  EXPECT_EQ(count(asked, "small/"), 0u);
}

// An update fetches the top index and the pages around what changed, never
// the whole chunk index; a host without the pages gives the whole index,
// and the file is exact either way.
TEST_F(StoreUpdate, AnUpdateFetchesOnlyThePagesOfTheIndexAroundAChange) {
  const std::string pak = game_like(24u << 20, 5);
  files["game"] = "#!/bin/sh\nexit 0\n";
  files["data/game.pak"] = pak;
  publish("1.0.0");
  vselftest::ReleaseServer server(www, {"--ranges"});
  const Config c = cfg(server);
  u::apply_locked(c.source(), u::fetch_manifest(c.source()));
  expect_installed();

  const auto update_to = [&](const std::string& version, std::string content) {
    files["data/game.pak"] = std::move(content);
    publish(version);
    const auto m = manifest();
    const auto& member = m["store"]["chunked"][0];
    const std::string whole = member["index"], top = member["pages"]["index"];
    const std::uint64_t whole_size = member["size"];
    return std::make_tuple(whole, whole_size, top);
  };
  // 1 KiB inserted in the middle.
  std::string next = pak;
  next.insert(12u << 20, game_like(1024, 78));
  const auto [whole, whole_size, top] = update_to("1.1.0", next);
  std::uint64_t before = server.bytes_sent();
  std::size_t asked_before = server.requests().size();
  u::apply_locked(c.source(), u::fetch_manifest(c.source()));
  expect_installed();
  std::vector<std::string> asked = server.requests();
  asked.erase(asked.begin(), asked.begin() + static_cast<long>(asked_before));
  const std::uint64_t update = server.bytes_sent() - before;
  EXPECT_EQ(count(asked, whole), 0u) << "the whole index is not fetched";
  EXPECT_EQ(count(asked, top), 1u);
  EXPECT_LE(count(asked, "Range: bytes="), 2u) << "the changed pages, and the chunks around the insertion";
  // The whole index is about 44 bytes per chunk of 16 KiB (about 66 KB);
  // the update takes the manifest, a top index of about 60 bytes per page,
  // a page or two and two or three chunks.
  EXPECT_LT(update, whole_size / 2) << "the update fetched " << update << " bytes; the whole index is "
                                    << whole_size;

  // A host whose store lacks the top index: the whole index, as before.
  next.insert(4u << 20, game_like(1024, 79));
  const auto [whole_2, whole_size_2, top_2] = update_to("1.2.0", next);
  fs::remove(www / "store" / store::object_path(top_2));
  asked_before = server.requests().size();
  u::apply_locked(c.source(), u::fetch_manifest(c.source()));
  expect_installed();
  asked = server.requests();
  asked.erase(asked.begin(), asked.begin() + static_cast<long>(asked_before));
  EXPECT_EQ(count(asked, whole_2), 1u);
  EXPECT_EQ(count(asked, "/payload/"), 0u);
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

// A fresh install takes the small files out of their packs in a few range
// requests; a tree whose manifest names no packs gives them one by one, as
// whole objects. Either way nothing comes from payload/.
TEST_F(StoreUpdate, InstallsSmallFilesInRunsOutOfTheirPacks) {
  files["game"] = "#!/bin/sh\nexit 0\n";
  files["data/game.pak"] = game_like(2u << 20, 1);
  files["bin/tool"] = "#!/bin/sh\necho tool\n";
  executables = {"game", "bin/tool"};
  add_small_files(400, 500);
  // About 3 MiB stored: several runs of about 1 MiB.
  for (int i = 0; i < 16; ++i) files["data/music/" + std::to_string(i) + ".ogg"] = noise(200'000, 40 + i);
  publish("1.0.0");
  ASSERT_TRUE(manifest()["store"].contains("packed"));

  for (const bool packs : {true, false}) {
    SCOPED_TRACE(packs ? "packed" : "without packs");
    fs::remove_all(inst);
    if (!packs) {
      auto m = manifest();
      m["store"].erase("packed");
      vintaro_launcher::manifest::dump(m, www / "dev/linux/manifest.json");
    }
    vselftest::ReleaseServer server(www, {"--ranges"});
    Config c = cfg(server);
    std::uint64_t last_done = 0, last_total = 0;
    u::ApplyControl control;
    std::vector<std::string> notes;
    control.on_note = [&notes](const std::string& text) { notes.push_back(text); };
    u::apply_locked(
        c.source(), u::fetch_manifest(c.source()),
        [&](std::uint64_t done, std::uint64_t total, const std::string&) {
          EXPECT_GE(done, last_done);
          last_done = done;
          last_total = total;
        },
        nullptr, control);
    expect_installed();
    EXPECT_EQ(last_done, last_total);
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_EQ(fs::status(inst / "bin/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    const auto asked = server.requests();
    EXPECT_EQ(count(asked, "/payload/"), 0u);
    std::map<std::string, std::string> small = files;
    small.erase("data/game.pak");
    if (packs) {
      // The manifest, the pack index, a few runs (one per download at
      // most), and the pak's index and its one range.
      EXPECT_EQ(whole_objects_of(asked, small), 0u);
      EXPECT_GE(count(asked, "Range: bytes="), 1u + 3u);
      EXPECT_LE(asked.size(), 3u + 8u + 1u);
    } else {
      EXPECT_EQ(whole_objects_of(asked, small), small.size());
    }
  }
}

// Bytes of one file damaged in its pack: that file alone comes from its
// whole object; with its whole object damaged too, from payload/, and the
// log says so.
TEST_F(StoreUpdate, APackedFileThatIsWrongFallsBackAlone) {
  files["game"] = "#!/bin/sh\nexit 0\n";
  add_small_files(100, 900);
  const std::string victim = "data/small/1042.txt";
  for (const bool whole_too : {false, true}) {
    SCOPED_TRACE(whole_too ? "its whole object damaged too" : "its packed bytes damaged");
    fs::remove_all(www);
    fs::remove_all(inst);
    publish("1.0.0");
    const Packed at = packed(victim);
    std::string pack = vtest::read_file(at.pack);
    pack[at.offset + at.stored / 2] ^= 1;
    vtest::write_file(at.pack, pack);
    if (whole_too) vtest::write_file(object_of(files[victim]), "not the object");

    vselftest::ReleaseServer server(www, {"--ranges"});
    const auto notes = apply(cfg(server));
    expect_installed();
    const auto asked = server.requests();
    EXPECT_EQ(whole_objects_of(asked, files), 1u) << "the damaged file's whole object only";
    EXPECT_EQ(count(asked, store::to_hex(store::sha256(files[victim]))), 1u);
    EXPECT_EQ(count(asked, "/payload/"), whole_too ? 1u : 0u);
    EXPECT_EQ(count(asked, "/payload/" + victim), whole_too ? 1u : 0u);
    ASSERT_EQ(notes.size(), whole_too ? 1u : 0u);
    if (whole_too) {
      EXPECT_EQ(notes[0].rfind(victim + ": ", 0), 0u) << notes[0];
    }
  }
}

// An update needs only the files that changed: one file comes as its whole
// object, without the pack index; a few dozen lie together in the new
// release's pack and come in one range, not the packs the release keeps.
TEST_F(StoreUpdate, AnUpdateFetchesOnlyTheSmallFilesItNeeds) {
  files["game"] = "#!/bin/sh\nexit 0\n";
  add_small_files(300, 1300);
  publish("1.0.0");
  vselftest::ReleaseServer server(www, {"--ranges"});
  const Config c = cfg(server);
  EXPECT_TRUE(apply(c).empty());
  const std::string index_100 = manifest()["store"]["packed"]["index"];

  files["data/small/1100.txt"] = "changed";
  publish("1.1.0");
  std::size_t before = server.requests().size();
  EXPECT_TRUE(apply(c).empty());
  expect_installed();
  auto asked = server.requests();
  asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
  EXPECT_EQ(count(asked, "/store/"), 1u);
  EXPECT_EQ(count(asked, store::to_hex(store::sha256("changed"))), 1u);

  std::uint64_t changed_bytes = 0;
  for (int i = 0; i < 300; i += 10) {
    std::string& content = files["data/small/" + std::to_string(1000 + i) + ".txt"];
    content = game_like(content.size(), 7000 + i);
    changed_bytes += content.size();
  }
  publish("1.2.0");
  before = server.requests().size();
  const std::uint64_t sent = server.bytes_sent();
  EXPECT_TRUE(apply(c).empty());
  expect_installed();
  asked = server.requests();
  asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
  EXPECT_EQ(count(asked, "/payload/"), 0u);
  EXPECT_EQ(whole_objects_of(asked, files), 0u);
  EXPECT_EQ(count(asked, "Range: bytes="), 1u) << "the changed files lie together in the new pack";
  EXPECT_NE(manifest()["store"]["packed"]["index"], index_100);
  EXPECT_LT(server.bytes_sent() - sent, changed_bytes + (64u << 10)) << "the manifest, the pack index, the run";
}

// A server that answers a range request with the whole pack is asked for no
// further ranges: the files come as whole objects.
TEST_F(StoreUpdate, AServerThatIgnoresRangesIsAskedForNoMore) {
  files["game"] = "#!/bin/sh\nexit 0\n";
  add_small_files(60, 1700);
  publish("1.0.0");
  vselftest::ReleaseServer server(www, std::vector<std::string>{});  // Range ignored: 200 and the whole file
  Config c = cfg(server);
  c.parallel_downloads = 1;
  const auto notes = apply(c);
  expect_installed();
  const auto asked = server.requests();
  EXPECT_EQ(count(asked, "Range: bytes="), 1u);
  EXPECT_EQ(count(asked, "/payload/"), 0u);
  EXPECT_EQ(whole_objects_of(asked, files), files.size());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("intervalo"), std::string::npos) << notes[0];
}

// A store whose objects trickle in (a byte every 2 s) fails the first files
// that try it on the slow-transfer rule; every other file of the update goes
// straight to payload/, however many there are.
TEST_F(StoreUpdate, AStoreThatStallsIsLeftForTheRestOfTheUpdate) {
  files["game"] = "#!/bin/sh\nexit 0\n";
  files["big.bin"] = game_like(2u << 20, 31);
  for (int i = 0; i < 10; ++i) files["data/" + std::to_string(i) + ".txt"] = game_like(3000 + 100 * i, 40 + i);
  publish("1.0.0");
  auto m = manifest();
  m["store"].erase("packed");  // each file on its own
  vintaro_launcher::manifest::dump(m, www / "dev/linux/manifest.json");
  vselftest::ReleaseServer server(www, {"--ranges", "--stall-store"});
  Config c = cfg(server);
  c.parallel_downloads = 2;
  u::ApplyControl control;
  control.client.timeout = std::chrono::milliseconds(1000);  // a stall fails within a second
  std::vector<std::string> notes;
  control.on_note = [&notes](const std::string& text) { notes.push_back(text); };
  u::apply_locked(c.source(), u::fetch_manifest(c.source()), nullptr, nullptr, control);
  expect_installed();
  const auto asked = server.requests();
  EXPECT_LE(count(asked, "/store/"), 2u) << "one stall per parallel download at most";
  EXPECT_EQ(count(asked, "/payload/"), files.size());
  EXPECT_FALSE(notes.empty());
}

// A chunk that a file repeats is fetched once: sixteen MiB of zeros are one
// chunk 256 times over, and one range request (beside the one for the
// index's page).
TEST_F(StoreUpdate, ARepeatedChunkIsFetchedOnce) {
  files["game"] = "#!/bin/sh\nexit 0\n";
  files["zeros.bin"] = std::string(16u << 20, '\0');
  publish("1.0.0");
  vselftest::ReleaseServer server(www, {"--ranges"});
  EXPECT_TRUE(apply(cfg(server)).empty());
  expect_installed();
  const auto asked = server.requests();
  EXPECT_EQ(count(asked, "Range: bytes="), 2u);
  EXPECT_EQ(count(asked, "/payload/"), 0u);
}

// A whole object is written as it arrives, not held in memory: a 64 MiB file
// stored whole (one compressed object, as a manifest may name it) installs
// in a process whose address space may grow by half that.
TEST_F(StoreUpdate, AWholeObjectIsWrittenAsItArrives) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a limit on the address space leaves no room for the sanitizer's shadow memory";
#endif
  files["game"] = "#!/bin/sh\nexit 0\n";
  publish("1.0.0");
  // Built in one allocation, which goes back to the system when freed: no
  // free heap is left that the child could reuse without growing.
  std::string huge;
  huge.reserve(64u << 20);
  const std::string block = game_like(1u << 20, 61);
  for (int i = 0; i < 64; ++i) huge += block;
  const std::string hex = store::to_hex(store::sha256(huge));
  {
    std::string stored(ZSTD_compressBound(huge.size()), '\0');
    stored.resize(ZSTD_compress(stored.data(), stored.size(), huge.data(), huge.size(), 3));
    ASSERT_LT(stored.size(), huge.size());
    vtest::write_file(object_of(huge), stored);
  }
  auto m = manifest();
  m["game"]["files"].push_back({{"path", "data/huge.bin"}, {"sha256", hex}, {"size", huge.size()}});
  vintaro_launcher::manifest::dump(m, www / "dev/linux/manifest.json");  // not in payload/: from the store or not at all
  huge.clear();
  huge.shrink_to_fit();

  vselftest::ReleaseServer server(www, {"--ranges"});
  Config c = cfg(server);
  c.parallel_downloads = 1;
  const auto accepted = u::fetch_manifest(c.source());  // the transport set up before the limit
  vintaro_launcher::net::stop_idle_threads();            // the child starts threads of its own
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::mallopt(M_ARENA_MAX, 1);
    std::uint64_t in_use = 0;  // KiB
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) in_use = std::stoull(line.substr(7));
    const rlim_t limit = static_cast<rlim_t>(in_use * 1024 + (32u << 20));
    const rlimit as{limit, limit};
    int code = in_use > 0 && ::setrlimit(RLIMIT_AS, &as) == 0 ? 0 : 2;
    try {
      if (code == 0) u::apply_locked(c.source(), accepted);
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vintaro_launcher::manifest::sha256_file(inst / "data/huge.bin"), hex);
  EXPECT_EQ(count(server.requests(), "/payload/"), 0u);
}

}  // namespace
