// The updater against a real local release server: manifest acceptance,
// plan application, the publisher's trees, and crash safety of an apply.
#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/launcher/config.hpp"
#include "vintaro_launcher/release/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "support/net_servers.hpp"
#include "support/release_fixture.hpp"
#include "support/release_tree.hpp"
#include "support/test_support.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/os/filelock.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/base/textutil.hpp"

namespace fs = std::filesystem;
namespace u = vintaro_launcher::updater;
namespace man = vintaro_launcher::manifest;
namespace rel = vintaro_launcher::release;
using json = nlohmann::ordered_json;
using vintaro_launcher::config::Config;
using vintaro_launcher::net::ErrorKind;
using vintaro_launcher::net::NetError;
using vintaro_nettest::StaticServer;
using vtest::read_file;
using vtest::TempDir;
using vupd::blob;
using vupd::ReleaseTree;
using vupd::TestKey;

namespace {

// Each test gets a release tree under a temporary directory and a local static server on it. The
// tests publish files after SetUp, and the server hands them out as they stand on disk.
class ServedRelease : public ::testing::Test {
 protected:
  TempDir tmp;
  ReleaseTree tree{tmp / "www"};
  std::unique_ptr<StaticServer> server;
  fs::path inst = tmp / "inst";

  void SetUp() override { server = std::make_unique<StaticServer>(tree.root()); }

  // An empty key means no update key is configured; next is the second, rotation key accepted
  // alongside the current one.
  Config cfg(const std::string& key = "", const std::string& next = "") const {
    Config c;
    c.base_url = "http://127.0.0.1:" + std::to_string(server->port());
    c.channel = "dev";
    c.platform = "linux";
    c.install_dir = inst;
    c.update_pubkey = key;
    c.update_pubkey_next = next;
    return c;
  }

  // Writes an install marker whose game section has only the given version and no files, so the
  // downgrade rule has an installed version to compare against.
  void install_marker(const std::string& version) {
    fs::create_directories(inst);
    man::dump(ReleaseTree::manifest(version, json::array())["game"], u::installed_path(inst));
  }
};

// Returns the NetError message, or "<accepted>" when fetch_manifest returns normally; other
// exceptions pass through.
std::string fetch_error(const Config& c) {
  try {
    u::fetch_manifest(c.source());
  } catch (const NetError& e) {
    return e.what();
  }
  return "<accepted>";
}

// The kind of the refusal; nullopt when the manifest is accepted.
std::optional<ErrorKind> fetch_kind(const Config& c) {
  try {
    u::fetch_manifest(c.source());
  } catch (const NetError& e) {
    return e.kind();
  }
  return std::nullopt;
}

}  // namespace

TEST_F(ServedRelease, RemoteServerWithoutCurrentKeyIsRefusedBeforeAnyRequest) {
  TestKey k;
  // 127.0.0.2 counts as a remote host for the trust rules yet stays on the
  // loopback interface; nothing listens there on this port.
  for (const auto& [key, next] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {"", k.public_b64()}}) {
    Config c = cfg(key, next);
    c.base_url = "https://127.0.0.2:9";
    EXPECT_EQ(fetch_kind(c), ErrorKind::remote_without_key);
  }
  // With a key, a plain-http remote URL meets the transport's HTTPS rule.
  Config c = cfg(k.public_b64());
  c.base_url = "http://127.0.0.2:9";
  // The key now satisfies the trust rule, so the next check to refuse is the plain-http scheme.
  EXPECT_EQ(fetch_kind(c), ErrorKind::insecure_url);
}

TEST_F(ServedRelease, SignatureAloneTellsAnUnchangedManifestFromAChangedOne) {
  TestKey k;
  tree.publish(ReleaseTree::manifest("1.0.0", json::array()), &k);
  const rel::Release accepted = u::fetch_manifest(cfg(k.public_b64()).source());
  EXPECT_FALSE(accepted.signature.empty());
  // fetch_signature returns the same text the accepted release carries, so comparing signatures
  // alone tells whether the published manifest changed.
  EXPECT_EQ(u::fetch_signature(cfg(k.public_b64()).source()), accepted.signature);
  tree.publish(ReleaseTree::manifest("1.0.1", json::array()), &k);
  EXPECT_NE(u::fetch_signature(cfg(k.public_b64()).source()), accepted.signature);
  // Without a key nothing is asked for, and nothing vouched for the manifest.
  EXPECT_EQ(u::fetch_signature(cfg().source()), "");
  EXPECT_EQ(u::fetch_manifest(cfg().source()).signature, "");
}

TEST_F(ServedRelease, LoopbackWithoutKeyNeedsNoSignatureAndNoDowngradeRule) {
  TestKey k;
  // Version 1.3.9 is published over an installed 1.4.0; without a key the loopback server is
  // accepted anyway, with or without a rotation key configured.
  tree.publish(ReleaseTree::manifest("1.3.9", json::array()));
  install_marker("1.4.0");
  for (const auto& next : {std::string(), k.public_b64()}) {
    EXPECT_EQ(u::fetch_manifest(cfg("", next).source()).game.version, "1.3.9");
  }
}

TEST_F(ServedRelease, SignatureIsRequiredAndChecked) {
  TestKey current, next, stranger;
  const std::string text = tree.publish(ReleaseTree::manifest("1.0.0", json::array()));
  // The signature URL carries a query parameter after "_="; the pattern accepts any value there,
  // so only the host, port, channel and platform path are checked exactly.
  const std::string sig_url_re = "http://127\\.0\\.0\\.1:" + std::to_string(server->port()) +
                                 "/dev/linux/manifest\\.json\\.sig\\?_=[^ ]+";
  // No signature file.
  EXPECT_TRUE(std::regex_match(fetch_error(cfg(current.public_b64())),
                               std::regex("manifest sem assinatura \\(HTTP 404 em " + sig_url_re +
                                          "\\) - atualização recusada")))
      << fetch_error(cfg(current.public_b64()));

  const std::string good = current.sign(text);
  struct Case {
    std::string sig_file;
    std::string key, next;
    bool accepted;
  };
  const std::string bad_sig = stranger.sign(text);
  // A byte order mark, trailing newline or CRLF and surrounding blanks or control bytes are
  // tolerated around the signature. A next-key signature passes only when that key is configured.
  // A stranger's signature fails even with both keys set, and so does a line break inside the
  // signature or an empty file.
  const std::vector<Case> cases = {
      {good, current.public_b64(), "", true},
      {good + "\n", current.public_b64(), "", true},
      {"\xEF\xBB\xBF" + good + "\r\n", current.public_b64(), "", true},
      {" \t" + good + " \x1f", current.public_b64(), "", true},
      {next.sign(text) + "\n", current.public_b64(), next.public_b64(), true},  // rotation
      {next.sign(text) + "\n", current.public_b64(), "", false},
      {bad_sig + "\n", current.public_b64(), next.public_b64(), false},
      {good.substr(0, 40) + "\n" + good.substr(40), current.public_b64(), "", false},
      {"", current.public_b64(), "", false},
  };
  for (const auto& c : cases) {
    tree.write_raw("manifest.json.sig", c.sig_file);
    const auto kind = fetch_kind(cfg(c.key, c.next));
    if (c.accepted)
      EXPECT_EQ(kind, std::nullopt);
    else
      EXPECT_EQ(kind, ErrorKind::bad_signature);
  }
  // One changed byte of the manifest, even white space.
  tree.write_raw("manifest.json.sig", good);
  // Positions 1 and the last byte are swapped between newline and space, so even a whitespace-only
  // change must break the signature.
  for (std::size_t pos : {std::size_t{1}, text.size() - 1}) {
    std::string tampered = text;
    tampered[pos] = tampered[pos] == '\n' ? ' ' : '\n';
    tree.write_raw("manifest.json", tampered);
    EXPECT_EQ(fetch_kind(cfg(current.public_b64())), ErrorKind::bad_signature);
  }
}

TEST_F(ServedRelease, FormatChecksInOrder) {
  TestKey k;
  struct Case {
    std::string body;
    std::string want;  // exact message, or a prefix ending in "*"
  };
  // Rows are checked in order: top level not an object or without 'game', bytes that are not JSON
  // (invalid UTF-8, and a byte order mark, which is not tolerated here as it is for the
  // signature), a schema of the wrong type, value or missing, a non-object 'game', then a
  // malformed file entry.
  const std::vector<Case> cases = {
      {"[1, 2]", "manifest inválido (sem seção 'game')"},
      {"{\"schema\": 1}", "manifest inválido (sem seção 'game')"},
      {"not json", "manifest inválido (não-JSON): *"},
      {"{\"game\": {\"v\": \"\xE9\"}, \"schema\": 1}", "manifest inválido (não-JSON): *"},
      {"\xEF\xBB\xBF{\"game\": {}, \"schema\": 1}", "manifest inválido (não-JSON): *"},
      {"{\"game\": {}, \"schema\": \"1\"}", "manifest de schema incompatível ('1' != 1)"},
      {"{\"game\": {}, \"schema\": 2}", "manifest de schema incompatível (2 != 1)"},
      {"{\"game\": {}, \"schema\": true}", "manifest de schema incompatível (true != 1)"},
      {"{\"game\": {}}", "manifest de schema incompatível (ausente != 1)"},
      {"{\"game\": 3, \"schema\": 1}", "manifest inválido (seção 'game' não é um objeto)"},
      {"{\"game\": {\"files\": [{\"path\": 1}]}, \"schema\": 1}", "manifest inválido*"},
      {"{\"game\": {}, \"schema\": 1}", "<accepted>"},
      {"{\"schema\": 1, \"game\": {\"version\": \"2.0.0\"}}", "<accepted>"},
  };
  // Each body is run without a key and again with a valid signature, so the same format message
  // must come out whether or not the signature check ran first.
  for (const bool keyed : {false, true}) {
    for (const auto& c : cases) {
      tree.write_raw("manifest.json", c.body);
      tree.write_raw("manifest.json.sig", k.sign(c.body));
      const std::string err = fetch_error(cfg(keyed ? k.public_b64() : ""));
      EXPECT_EQ(fetch_kind(cfg(keyed ? k.public_b64() : "")),
                c.want == "<accepted>" ? std::nullopt : std::optional(ErrorKind::bad_manifest))
          << c.body;
      // A trailing "*" marks a prefix: rfind(prefix, 0) == 0 holds only when err starts with it.
      if (c.want.back() == '*')
        EXPECT_EQ(err.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << err;
      else
        EXPECT_EQ(err, c.want) << c.body;
    }
  }
  // A failed manifest request is the transport's own failure.
  fs::remove(tree.dir() / "manifest.json");
  // With the manifest gone the server answers with an error status, and that reaches the caller as
  // http_status rather than bad_manifest.
  EXPECT_EQ(fetch_kind(cfg()), ErrorKind::http_status);
}

TEST_F(ServedRelease, DowngradeRuleWithKey) {
  TestKey k;
  install_marker("1.4.0");
  struct Case {
    std::optional<std::string> version;
    bool accepted;
  };
  // With 1.4.0 installed, only 1.3.9 is older. An equal version, a suffixed one and 1.10.0
  // (compared numerically, not as text) are accepted, and a manifest without a version or with an
  // empty one is not held to the rule.
  for (const auto& c : std::vector<Case>{{"1.3.9", false},
                                         {"1.4.0", true},
                                         {"1.4.0-hotfix", true},
                                         {"1.10.0", true},
                                         {std::nullopt, true},
                                         {"", true}}) {
    json m = ReleaseTree::manifest(c.version.value_or(""), json::array());
    // version.value_or("") left an empty version in the manifest; for the nullopt row the key is
    // removed entirely.
    if (!c.version) m["game"].erase("version");
    tree.publish(m, &k);
    const std::string err = fetch_error(cfg(k.public_b64()));
    if (c.accepted) {
      EXPECT_EQ(err, "<accepted>") << c.version.value_or("(none)");
    } else {
      EXPECT_EQ(fetch_kind(cfg(k.public_b64())), ErrorKind::downgrade);
      EXPECT_EQ(err, "manifest tenta rebaixar a versão (1.3.9 < 1.4.0 instalada) - recusado");
    }
  }
  // No marker: anything goes. A marker whose version is not text is as if absent.
  tree.publish(ReleaseTree::manifest("0.0.1", json::array()), &k);
  fs::remove(u::installed_path(inst));
  EXPECT_EQ(fetch_kind(cfg(k.public_b64())), std::nullopt);
  // A marker whose version is a number gives no installed version, so even 0.0.1 is accepted.
  vtest::write_file(u::installed_path(inst), "{\"version\": 9}");
  EXPECT_EQ(fetch_kind(cfg(k.public_b64())), std::nullopt);
}

TEST_F(ServedRelease, ApplyReportsProgressAndSetsModes) {
  json files = json::array({tree.add_file("bin/vintaro", blob(300000, 1), true), tree.add_file("data/b.txt", blob(100, 2))});
  json m = ReleaseTree::manifest("1.0.0", files);
  const rel::Release r = rel::accept(m);
  tree.publish(m);
  auto plan = u::compute_plan(r, inst, u::load_installed(inst));
  // The plan counts both files: 300000 + 100 bytes.
  ASSERT_EQ(plan.total_bytes, 300100u);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> calls;
  Config one_at_a_time = cfg();
  // One download at a time keeps the progress labels in file order, which the loop below relies
  // on.
  one_at_a_time.parallel_downloads = 1;
  u::apply_plan(one_at_a_time.source(), r, plan,
                [&](std::uint64_t d, std::uint64_t t, const std::string& l) { calls.emplace_back(d, t, l); });

  ASSERT_GE(calls.size(), 2u);
  std::uint64_t prev = 0;
  std::size_t first_b = calls.size();
  // Every report carries the plan's total, done grows strictly, and the label switches once from
  // bin/vintaro to data/b.txt; first_b records the index of that switch.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [d, t, l] = calls[i];
    EXPECT_EQ(t, 300100u);
    EXPECT_GT(d, prev);
    prev = d;
    if (l == "data/b.txt" && first_b == calls.size()) first_b = i;
    if (first_b == calls.size()) EXPECT_EQ(l, "bin/vintaro");
    else EXPECT_EQ(l, "data/b.txt");
  }
  ASSERT_GT(first_b, 0u);
  // done is cumulative across files: the last report for the first file is exactly its 300000
  // bytes.
  EXPECT_EQ(std::get<0>(calls[first_b - 1]), 300000u);
  EXPECT_EQ(std::get<0>(calls.back()), 300100u);

  EXPECT_EQ(read_file(inst / "bin/vintaro"), blob(300000, 1));
  // The executable flag in the manifest entry gives 0755; the data file gets no execute bit for
  // others.
  EXPECT_EQ(fs::status(inst / "bin/vintaro").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(inst / "data/b.txt").permissions() & fs::perms::others_exec, fs::perms::none);
  EXPECT_EQ(read_file(u::installed_path(inst)), man::dump_text(m["game"], false));
  EXPECT_TRUE(u::compute_plan(r, inst, u::load_installed(inst)).up_to_date());

  // The host decides about execute bits, not the name of the release's
  // platform directory: a "windows" release installed here gets them too.
  fs::remove_all(inst);
  Config win = cfg();
  win.platform = "windows";
  // The windows source reads from dev/windows, so the linux tree is copied there unchanged before
  // applying the same release.
  fs::copy(tree.dir(), tree.root() / "dev" / "windows", fs::copy_options::recursive);
  u::apply_plan(win.source(), r, u::compute_plan(r, inst, std::nullopt));
  EXPECT_EQ(fs::status(inst / "bin/vintaro").permissions() & fs::perms::mask, fs::perms(0755));
}

TEST_F(ServedRelease, FailedDownloadStopsBeforeLaterFilesDeletionsAndMarker) {
  // Installed: v1 with five files and one that v2 drops.
  json v1_files = json::array();
  fs::create_directories(inst);
  for (int i = 1; i <= 5; ++i) {
    vtest::write_file(inst / ("f" + std::to_string(i)), "old" + std::to_string(i));
    // The size is 4 because each file holds "old" followed by one digit.
    v1_files.push_back({{"path", "f" + std::to_string(i)}, {"sha256", man::sha256_file(inst / ("f" + std::to_string(i)))}, {"size", 4}});
  }
  vtest::write_file(inst / "dropped", "d");
  v1_files.push_back({{"path", "dropped"}, {"sha256", man::sha256_file(inst / "dropped")}, {"size", 1}});
  json v1 = ReleaseTree::manifest("1.0.0", v1_files);
  man::dump(v1["game"], u::installed_path(inst));
  const std::string marker_before = read_file(u::installed_path(inst));

  json files = json::array();
  for (int i = 1; i <= 5; ++i) files.push_back(tree.add_file("f" + std::to_string(i), blob(1000 + i, i)));
  // A digest of 64 'a' characters cannot match the served bytes, so the third download fails
  // verification.
  files[2]["sha256"] = std::string(64, 'a');  // the third download fails its digest
  json v2 = ReleaseTree::manifest("2.0.0", files);
  tree.publish(v2);
  auto plan = u::compute_plan(rel::accept(v2), inst, u::load_installed(inst));
  // All five files differ from v1 and "dropped" is absent from v2, so the plan replaces five files
  // and deletes one.
  ASSERT_EQ(plan.to_download.size(), 5u);
  ASSERT_EQ(plan.to_delete, std::vector<std::string>{"dropped"});
  Config one_at_a_time = cfg();
  one_at_a_time.parallel_downloads = 1;
  EXPECT_THROW(u::apply_plan(one_at_a_time.source(), rel::accept(v2), plan), NetError);

  // f1 and f2 were verified and kept; f3 kept its old bytes; f4 and f5 were never reached. The
  // deletion and the marker update did not run, so the marker still names v1.
  EXPECT_EQ(read_file(inst / "f1"), blob(1001, 1));
  EXPECT_EQ(read_file(inst / "f2"), blob(1002, 2));
  EXPECT_EQ(read_file(inst / "f3"), "old3");
  EXPECT_EQ(read_file(inst / "f4"), "old4");
  EXPECT_EQ(read_file(inst / "f5"), "old5");
  EXPECT_TRUE(fs::exists(inst / "dropped"));
  EXPECT_EQ(read_file(u::installed_path(inst)), marker_before);

  // Fixed release: the next check plans only what is still missing.
  files[2] = tree.add_file("f3", blob(1003, 3));
  v2 = ReleaseTree::manifest("2.0.0", files);
  plan = u::compute_plan(rel::accept(v2), inst, u::load_installed(inst));
  std::vector<std::string> left;
  // to_download holds indexes into the release's file list, mapped back to paths here.
  for (const std::size_t i : plan.to_download) left.push_back(files[i]["path"]);
  EXPECT_EQ(left, (std::vector<std::string>{"f3", "f4", "f5"}));
  u::apply_plan(cfg().source(), rel::accept(v2), plan);
  EXPECT_FALSE(fs::exists(inst / "dropped"));
  EXPECT_TRUE(u::compute_plan(rel::accept(v2), inst, u::load_installed(inst)).up_to_date());
}

// Parallel downloads against a server that waits before every reply except
// the failing file's: the third of ten files fails while the files beside it
// are still waiting for their replies.
TEST_F(ServedRelease, TheFirstFailureOfAParallelApplyStopsNewTransfers) {
  struct Case {
    int parallel;
    std::vector<int> fetched;  // files requested (1-based), in order for one at a time
  };
  // One at a time, the failing third file ends the run, so files 1 to 3 are requested. With four
  // slots, files 1 to 4 may start together.
  const Case cases[] = {{1, {1, 2, 3}}, {4, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("parallel_downloads = " + std::to_string(c.parallel));
    fs::remove_all(inst);
    fs::create_directories(inst);
    vtest::write_file(inst / "dropped", "d");
    json v1 = ReleaseTree::manifest(
        "1.0.0", json::array({{{"path", "dropped"}, {"sha256", man::sha256_file(inst / "dropped")}, {"size", 1}}}));
    man::dump(v1["game"], u::installed_path(inst));
    const std::string marker_before = read_file(u::installed_path(inst));

    json files = json::array();
    for (int i = 1; i <= 10; ++i) files.push_back(tree.add_file("f" + std::to_string(i), blob(5000 + i, i)));
    files[2]["sha256"] = std::string(64, 'a');
    json v2 = ReleaseTree::manifest("2.0.0", files);
    tree.publish(v2);
    // Every reply waits 400 ms except for /f3, so the digest failure arrives while the other
    // transfers are still waiting.
    vselftest::ReleaseServer slow(tree.root(), {"--delay-ms", "400", "--fast", "/f3"});
    Config conf = cfg();
    conf.base_url = slow.base_url();
    conf.parallel_downloads = c.parallel;
    const auto plan = u::compute_plan(rel::accept(v2), inst, u::load_installed(inst));
    try {
      u::apply_plan(conf.source(), rel::accept(v2), plan);
      ADD_FAILURE() << "the apply succeeded";
    } catch (const NetError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::digest_mismatch);
      // The error names the failing payload path, with the following space keeping f3 apart from
      // longer names.
      EXPECT_NE(std::string(e.what()).find("/payload/f3 "), std::string::npos) << e.what();
    }

    std::vector<int> fetched;
    for (const auto& line : slow.requests()) {
      std::smatch m;
      // Each logged request line for a payload file gives its number; lines for other paths are
      // skipped.
      if (std::regex_search(line, m, std::regex("/payload/f([0-9]+) "))) fetched.push_back(std::stoi(m[1]));
    }
    if (c.parallel == 1) {
      EXPECT_EQ(fetched, c.fetched);
    } else {
      // The four slots take files 1 to 4 at once (file 4 only when its slot
      // came before the failure); nothing starts after it.
      std::sort(fetched.begin(), fetched.end());
      EXPECT_TRUE((fetched == c.fetched || fetched == std::vector<int>{1, 2, 3})) << "no transfer starts after the failure";
    }
    for (int i = 1; i <= 10; ++i) {
      const fs::path p = inst / ("f" + std::to_string(i));
      // Transfers in flight when the failure came were let finish.
      if (i != 3 && std::count(fetched.begin(), fetched.end(), i) > 0) {
        EXPECT_EQ(read_file(p), blob(5000 + i, i)) << p;
      } else {
        EXPECT_FALSE(fs::exists(p)) << p;
      }
      // No ".part" file remains beside any file, whether it finished, failed or never started.
      EXPECT_FALSE(fs::exists(p.string() + ".part")) << p;
    }
    EXPECT_TRUE(fs::exists(inst / "dropped")) << "deletions wait for every download";
    EXPECT_EQ(read_file(u::installed_path(inst)), marker_before);
  }
}

TEST_F(ServedRelease, ParallelProgressIsOneRisingTotal) {
  json files = json::array();
  std::uint64_t total = 0;
  for (int i = 0; i < 8; ++i) {
    // Sizes from 300000 up to 790000 bytes, so each transfer reports progress several times.
    const std::size_t size = 300000 + 70000 * static_cast<std::size_t>(i);
    files.push_back(tree.add_file("data/p" + std::to_string(i), blob(size, 20 + i)));
    total += size;
  }
  json m = ReleaseTree::manifest("1.0.0", files);
  tree.publish(m);
  // A 100 ms reply delay makes the four transfers overlap, so their progress reports interleave.
  vselftest::ReleaseServer slow(tree.root(), {"--delay-ms", "100"});
  Config conf = cfg();
  conf.base_url = slow.base_url();
  conf.parallel_downloads = 4;
  const rel::Release r = rel::accept(m);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> calls;
  u::apply_plan(conf.source(), r, u::compute_plan(r, inst, std::nullopt),
                [&](std::uint64_t d, std::uint64_t t, const std::string& l) { calls.emplace_back(d, t, l); });

  ASSERT_FALSE(calls.empty());
  std::uint64_t prev = 0;
  std::set<std::string> labels;
  // With transfers interleaving, done may repeat but never drop, never passes the total, and all
  // eight labels appear.
  for (const auto& [d, t, l] : calls) {
    EXPECT_EQ(t, total);
    EXPECT_GE(d, prev) << l;
    EXPECT_LE(d, total) << l;
    prev = d;
    labels.insert(l);
  }
  EXPECT_EQ(std::get<0>(calls.back()), total);
  EXPECT_EQ(labels.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(read_file(inst / ("data/p" + std::to_string(i))), blob(300000 + 70000 * static_cast<std::size_t>(i), 20 + i));
  EXPECT_TRUE(u::compute_plan(r, inst, u::load_installed(inst)).up_to_date());
}

// A process killed while it resumes a file leaves a part that holds only the
// file's own bytes; the next run resumes from there and completes.
TEST_F(ServedRelease, AnApplyKilledMidResumeIsCompletedByTheNextRun) {
  // 3 MiB, so the resumed transfer reports progress long before it ends.
  const std::size_t size = 3 << 20;
  const std::string big = blob(size, 42);
  json m = ReleaseTree::manifest("1.0.0", json::array({tree.add_file("big.bin", big), tree.add_file("small", "s")}));
  tree.publish(m);
  // This server honours Range requests, which the resume from the half-written part needs.
  vselftest::ReleaseServer ranges(tree.root(), {"--ranges"});
  Config conf = cfg();
  conf.base_url = ranges.base_url();
  const rel::Release r = rel::accept(m);
  const fs::path part = inst / "big.bin.part";
  // The part holds exactly the first half of the real bytes, so the apply must continue from
  // there.
  vtest::write_file(part, big.substr(0, size / 2));  // an earlier run broke off halfway

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // fork copies only the calling thread, so idle network threads are stopped before forking, as
  // the child starts threads of its own.
  vintaro_launcher::net::stop_idle_threads();  // the child starts threads of its own
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    try {
      u::apply_plan(conf.source(), r, u::compute_plan(r, inst, std::nullopt),
                    [&](std::uint64_t, std::uint64_t, const std::string& label) {
                      // On its first report for big.bin the child signals the parent through the
                      // pipe, then waits for the kill with the transfer half done.
                      if (label != "big.bin") return;
                      char c = 'x';
                      (void)!::write(fds[1], &c, 1);
                      for (;;) ::pause();
                    });
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char c;
  // A failed read means the child exited without ever reporting progress on big.bin.
  const bool reached = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the child never resumed";

  const std::string left = read_file(part);
  // The part must have grown past the half written before, and every byte in it must match the
  // real file.
  EXPECT_GT(left.size(), size / 2) << "the resumed bytes were appended";
  EXPECT_EQ(left, big.substr(0, left.size())) << "the part holds only the file's own bytes";
  EXPECT_FALSE(fs::exists(inst / "big.bin"));
  EXPECT_FALSE(u::load_installed(inst).has_value());

  std::uint64_t first = 0;
  u::apply_plan(conf.source(), r, u::compute_plan(r, inst, std::nullopt),
                [&](std::uint64_t d, std::uint64_t, const std::string& label) {
                  // The first progress report of the second run already exceeds what the part
                  // held, so it continued the part instead of starting over.
                  if (label == "big.bin" && first == 0) first = d;
                });
  EXPECT_GT(first, left.size()) << "the next run continued the part";
  EXPECT_EQ(read_file(inst / "big.bin"), big);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(u::compute_plan(r, inst, u::load_installed(inst)).up_to_date());
}

// A transfer that is reset, stalls, is cut off or meets a 5xx is tried again
// (twice at most), continuing its ".part" with a Range; other failures are
// not retried. Progress never runs backwards, and the end of the downloads
// is said once before the marker is written.
TEST_F(ServedRelease, TransfersThatBreakOffAreRetriedTwiceAndResume) {
  const std::string big = blob(600000, 9);
  json m = ReleaseTree::manifest("1.0.0", json::array({tree.add_file("big.bin", big)}));
  tree.publish(m);
  const rel::Release r = rel::accept(m);
  struct Case {
    const char* faults;
    std::optional<ErrorKind> failure;  // nullopt: installed
    std::size_t requests;              // of the payload
    std::size_t ranged;                // of them with a Range
  };
  // Each row lists the faults the server injects per request. Two faults followed by success take
  // three requests, and both retries carry a Range. Three 5xx replies use up both retries; with no
  // bytes received, no Range is sent. Three resets fail as body_broken, and a 404 is not retried.
  const Case cases[] = {
      {"reset,stall", std::nullopt, 3, 2},
      {"cut,503", std::nullopt, 3, 2},
      {"502,503,504", ErrorKind::http_status, 3, 0},
      {"reset,reset,reset", ErrorKind::body_broken, 3, 2},
      {"404", ErrorKind::http_status, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    fs::remove_all(inst);
    vselftest::ReleaseServer faulty(tree.root(), {"--ranges", std::string("--faults=") + c.faults});
    Config conf = cfg();
    conf.base_url = faulty.base_url();
    u::ApplyControl control;
    // Short retry delays keep the test quick; there are two of them, one per allowed retry.
    control.retry.delays = {std::chrono::milliseconds(10), std::chrono::milliseconds(40)};
    control.client.timeout = std::chrono::milliseconds(1000);  // a stall fails within a second
    int finishing = 0;
    // on_finishing must run once after a successful download and never after a failure.
    control.on_finishing = [&] { ++finishing; };
    std::vector<std::uint64_t> done;
    const auto progress = [&](std::uint64_t d, std::uint64_t, const std::string&) { done.push_back(d); };
    std::optional<ErrorKind> failure;
    try {
      u::apply_plan(conf.source(), r, u::compute_plan(r, inst, std::nullopt), progress, control);
    } catch (const vintaro_launcher::net::Failure& e) {
      failure = e.kind();
    }
    EXPECT_EQ(failure, c.failure);
    std::size_t requests = 0, ranged = 0;
    for (const auto& line : faulty.requests()) {
      if (line.find("/payload/") == std::string::npos) continue;
      ++requests;
      // A request counts as ranged when its logged line carries a Range header.
      ranged += line.find(" Range: bytes=") != std::string::npos;
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(ranged, c.ranged) << "a retry continues what arrived: " << ::testing::PrintToString(faulty.requests());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << "progress never runs backwards";
    EXPECT_EQ(finishing, c.failure ? 0 : 1);
    if (!c.failure) {
      EXPECT_EQ(read_file(inst / "big.bin"), big);
      EXPECT_EQ(done.back(), big.size());
      EXPECT_TRUE(u::load_installed(inst).has_value());
    }
  }
}

// A rate cap holds all parallel transfers together: eight files of 256 KiB
// at 1 MiB/s take about two seconds, never less than the cap allows.
TEST_F(ServedRelease, ARateCapHoldsAllTransfersTogether) {
  // Eight files of 256 KiB make 2 MiB.
  json files = json::array();
  for (int i = 0; i < 8; ++i) files.push_back(tree.add_file("f" + std::to_string(i), blob(256 << 10, i)));
  const json m = ReleaseTree::manifest("1.0.0", files);
  tree.publish(m);
  const rel::Release r = rel::accept(m);
  rel::Source src = cfg().source();
  // A cap of 1 MiB/s on the source as a whole, so 2 MiB needs at least two seconds; 1.9 leaves
  // room for timing slack.
  src.max_download_rate = 1 << 20;
  const auto t0 = std::chrono::steady_clock::now();
  u::apply_plan(src, r, u::compute_plan(r, inst, std::nullopt));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(seconds, 1.9) << "2 MiB at 1 MiB/s";
  EXPECT_LT(seconds, 6.0);
  EXPECT_TRUE(u::compute_plan(r, inst, u::load_installed(inst)).up_to_date());
}

TEST_F(ServedRelease, PublisherTreeRoundTripAndTampering) {
  const fs::path publish = vtest::build_dir() / "vintaro-publish";
  // The test is skipped when the publishing tool is absent from the build directory.
  if (!fs::exists(publish)) GTEST_SKIP() << "vintaro-publish not built";
  const fs::path payload = tmp / "payload";
  vtest::write_file(payload / "vintaro", blob(70000, 7));
  ::chmod((payload / "vintaro").c_str(), 0755);
  vtest::write_file(payload / "data" / "items" / "sword.json", "{\"atk\": 3}");
  // A dot file in the payload must also reach the installation.
  vtest::write_file(payload / ".config", "x=1");
  vtest::write_file(tmp / "launcher-bin", blob(5000, 9));

  auto run = [](const std::vector<std::string>& argv) {
    return vintaro_launcher::proc::run_capture(argv, std::chrono::seconds(60));
  };
  auto kg = run({publish.string(), "keygen", "--private", (tmp / "k.pem").string()});
  ASSERT_EQ(kg.exit_code, 0) << kg.err;
  // The private key file is written with mode 0600, and the public key is printed on standard
  // output.
  EXPECT_EQ(fs::status(tmp / "k.pem").permissions() & fs::perms::mask, fs::perms(0600));
  const std::string pub = vintaro_launcher::textutil::strip(kg.out);
  auto b = run({publish.string(), "build", "--payload", payload.string(), "--out", tree.root().string(), "--channel",
                "dev", "--platform", "linux", "--game-version", "1.2.0", "--launch", "vintaro", "--launch-arg", "--demo",
                "--key", (tmp / "k.pem").string(), "--launcher", (tmp / "launcher-bin").string()});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  auto v = run({publish.string(), "verify", "--tree", tree.dir().string(), "--pubkey", pub});
  ASSERT_EQ(v.exit_code, 0) << v.err;

  rel::Release m = u::fetch_manifest(cfg(pub).source());
  // The launcher's size in the manifest matches the 5000-byte file passed with --launcher.
  EXPECT_EQ(m.launcher.binary_size, 5000u);
  u::apply_plan(cfg(pub).source(), m, u::compute_plan(m, inst, u::load_installed(inst)));
  for (const char* rel : {"vintaro", "data/items/sword.json", ".config"})
    EXPECT_EQ(read_file(inst / rel), read_file(payload / rel)) << rel;
  // The launch command is the canonical path of the launch target followed by its --launch-arg.
  EXPECT_EQ(u::launch_cmd(m, inst), (std::vector<std::string>{(fs::canonical(inst) / "vintaro").string(), "--demo"}));

  // Tampering with any byte is refused: manifest and signature at fetch
  // time, payload at download time (and by the release gate).
  const std::string man_bytes = read_file(tree.dir() / "manifest.json");
  const std::string sig_bytes = read_file(tree.dir() / "manifest.json.sig");
  const std::string game_bytes = read_file(tree.dir() / "payload" / "vintaro");
  // Flipping the lowest bit at the first, middle and last byte of the manifest must each be
  // refused at fetch time.
  for (std::size_t pos : {std::size_t{0}, man_bytes.size() / 2, man_bytes.size() - 1}) {
    std::string t = man_bytes;
    t[pos] ^= 0x01;
    tree.write_raw("manifest.json", t);
    EXPECT_THROW(u::fetch_manifest(cfg(pub).source()), NetError) << pos;
  }
  tree.write_raw("manifest.json", man_bytes);
  for (std::size_t pos : {std::size_t{0}, std::size_t{40}, std::size_t{85}}) {
    std::string t = sig_bytes;
    // Swapping between 'A' and 'B' keeps the signature readable as the same alphabet while
    // changing its bytes.
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    tree.write_raw("manifest.json.sig", t);
    EXPECT_THROW(u::fetch_manifest(cfg(pub).source()), NetError) << pos;
  }
  tree.write_raw("manifest.json.sig", sig_bytes);
  std::string t = game_bytes;
  t[12345] ^= 0x40;
  // A flipped bit deep inside the game executable must make the tool's verify fail.
  tree.write_raw("payload/vintaro", t);
  EXPECT_NE(run({publish.string(), "verify", "--tree", tree.dir().string(), "--pubkey", pub}).exit_code, 0);
  // The store's copy too, which the launcher tries first.
  const fs::path object = tree.dir() / "../../store" / man::sha256_hex(game_bytes).substr(0, 2) /
                          man::sha256_hex(game_bytes);
  std::string stored = read_file(object);
  stored[stored.size() / 2] ^= 0x40;
  vtest::write_file(object, stored);
  fs::remove_all(inst);
  m = u::fetch_manifest(cfg(pub).source());
  // With both the store copy and the payload copy corrupted, the apply must throw, leaving neither
  // the file nor a marker.
  EXPECT_THROW(u::apply_plan(cfg(pub).source(), m, u::compute_plan(m, inst, std::nullopt)), NetError);
  EXPECT_FALSE(fs::exists(inst / "vintaro"));
  EXPECT_FALSE(fs::exists(u::installed_path(inst)));
}

// Two applications on one install directory take turns: the second waits for
// the lock the first holds, then plans anew and finds nothing left to do.
TEST_F(ServedRelease, ApplicationsOnOneDirectoryTakeTurnsAndTheSecondPlansAnew) {
  json m = ReleaseTree::manifest("1.0.0", json::array({tree.add_file("bin/vintaro", blob(5000, 3), true)}));
  tree.publish(m);
  const rel::Release r = rel::accept(m);
  fs::create_directories(inst);

  // Holding the install lock here makes the second application wait for it.
  auto first = std::make_unique<vintaro_launcher::filelock::FileLock>(u::install_lock_path(inst), nullptr);
  std::promise<void> waiting;
  int second_progress = 0;
  u::UpdatePlan second_plan;
  // apply_locked calls the waiting callback when it finds the lock taken, which releases the main
  // thread.
  std::thread second([&] {
    second_plan = u::apply_locked(
        cfg().source(), r, [&](std::uint64_t, std::uint64_t, const std::string&) { ++second_progress; },
        [&] { waiting.set_value(); });
  });
  waiting.get_future().wait();  // the second holds no lock yet: the first applies alone
  // apply_plan runs without the lock held here, so the first application can proceed while the
  // second is blocked.
  u::apply_plan(cfg().source(), r, u::compute_plan(r, inst, u::load_installed(inst)));
  // Dropping the lock lets the second application go on; it plans again and finds the file already
  // installed.
  first.reset();
  second.join();

  EXPECT_TRUE(second_plan.up_to_date());
  EXPECT_EQ(second_progress, 0);
  EXPECT_EQ(read_file(inst / "bin/vintaro"), blob(5000, 3));
  // Released, the lock file is gone: it never stays among the game's files.
  EXPECT_FALSE(fs::exists(u::install_lock_path(inst)));
  // Nobody holds it: no waiting, and a plan that still has work does it.
  fs::remove(inst / "bin/vintaro");
  bool waited = false;
  // With the lock free, the waiting callback is never called, and the missing file is downloaded
  // again.
  EXPECT_EQ(u::apply_locked(cfg().source(), r, nullptr, [&] { waited = true; }).to_download.size(), 1u);
  EXPECT_FALSE(waited);
  EXPECT_EQ(read_file(inst / "bin/vintaro"), blob(5000, 3));
}
