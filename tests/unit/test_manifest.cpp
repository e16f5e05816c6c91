// Release manifest: versions, payload scan, writer and reader.
#include "vintaro_launcher/release/manifest.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <tuple>

#include "support/test_support.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace m = vintaro_launcher::manifest;
using json = nlohmann::ordered_json;
using vtest::TempDir;
using vtest::write_file;

namespace {

// Wraps the library's in-memory digest so that file digests below can be compared against it.
std::string sha256_hex(const std::string& data) { return vintaro_launcher::manifest::sha256_hex(data); }

// Collects the "path" member of each entry, keeping the order in which the scan listed them.
std::vector<std::string> paths_of(const json& files) {
  std::vector<std::string> out;
  for (const auto& e : files) out.push_back(e["path"]);
  return out;
}

}  // namespace

// Missing parts default to 0, parts past the third are dropped, pre-release and build suffixes are
// cut, and surrounding whitespace and spaces around a part are allowed. A leading 'v', an empty
// part, a sign, a non-digit, a trailing dot or a part above 2^64 - 1 makes the whole result {0, 0,
// 0}.
TEST(Semver, ParsesTolerantly) {
  struct Case {
    std::optional<std::string> in;
    m::Semver want;
  };
  const std::vector<Case> cases = {
      {"1.2.3", {1, 2, 3}},
      {"1.2", {1, 2, 0}},
      {"1", {1, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"", {0, 0, 0}},
      {std::nullopt, {0, 0, 0}},
      {"1.2.3-beta.1", {1, 2, 3}},
      {"1.2.3+build.7", {1, 2, 3}},
      {" \t1.2.3\n", {1, 2, 3}},
      {"1.2-rc", {1, 2, 0}},
      {"1. 2 .3", {1, 2, 3}},
      {"1.10.0", {1, 10, 0}},
      {"v1.2.3", {0, 0, 0}},
      {"1..3", {0, 0, 0}},
      {"1.x.3", {0, 0, 0}},
      {"-1.2.3", {0, 0, 0}},
      {"1.2.", {0, 0, 0}},
      {"1.+2.3", {0, 0, 0}},
      // 2^64 - 1 fits; one more does not and makes the whole version malformed.
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0}},
      {"18446744073709551616.0.0", {0, 0, 0}},
      {"1.99999999999999999999999.0", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the case, which lives for the whole loop, so it
    // stays valid through the call.
    std::optional<std::string_view> in;
    if (c.in) in = *c.in;
    EXPECT_EQ(m::parse_semver(in), c.want) << (c.in ? "'" + *c.in + "'" : "absent");
  }
}

// Parts are compared as numbers, so 1.9.0 < 1.10.0. Suffixes are dropped, so "1.2.3-beta" equals
// "1.2.3" and is not less. "garbage" and "" parse to 0.0.0, which is below 0.0.1 but equal to
// 0.0.0.
TEST(Semver, OrdersNumerically) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"1.9.0", "1.10.0", true},   {"1.10.0", "1.9.0", false},      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.3", false},   {"1.2.3", "1.2.4", true},        {"1.2.9", "1.3.0", true},
      {"2.0.0", "1.99.99", false}, {"garbage", "0.0.1", true},      {"0.0.0", "garbage", false},
      {"1.3.9", "1.4.0", true},    {"1.4.0-hotfix", "1.4.0", false}, {"", "0.0.0", false},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(m::semver_lt(a, b), want) << a << " < " << b;
}

TEST(Sha256File, MatchesDigestAcrossBlockBoundaries) {
  TempDir d;
  // The empty file, a short file, and sizes one below, at, and one above CHUNK, plus two chunks
  // and 17 bytes, cover reads that end exactly on and just past a buffer boundary.
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, m::CHUNK - 1, m::CHUNK, m::CHUNK + 1, 2 * m::CHUNK + 17}) {
    std::string data(n, '\0');
    // The bytes repeat every 251 positions and shift with n, so the chunks of a file, and the
    // files of different sizes, hold different content.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + n) % 251);
    write_file(d / "f", data);
    EXPECT_EQ(m::sha256_file(d / "f"), sha256_hex(data)) << n;
  }
  write_file(d / "abc", "abc");
  // A fixed 64-character lowercase hex digest checks the output text without relying on the
  // helper.
  EXPECT_EQ(m::sha256_file(d / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file throws rather than returning an empty digest.
  EXPECT_THROW(m::sha256_file(d / "missing"), std::filesystem::filesystem_error);
}

// Comparing whole components puts "a/x" before "a-b", because "a" is a prefix of "a-b", even
// though '/' sorts after '-' byte by byte. Without folding, upper case sorts before lower; with
// folding, "a" < "B".
TEST(PathOrder, ComparesComponentByComponent) {
  const std::vector<std::tuple<std::string, std::string, bool, bool>> cases = {
      // a, b, fold_case, a < b
      {"a/x", "a-b", false, true},
      {"a-b", "a/x", false, false},
      {"a", "a/x", false, true},
      {"a/x", "a", false, false},
      {"B", "a", false, true},
      {"a", "B", true, true},
      {"A/x", "a-b", true, true},
      {"a", "a", false, false},
      {".hidden", "a", false, true},
      {"d/e/f", "d/e-f", false, true},
      {"\xc3\xa9", "z", false, false},  // by code point: U+00E9 after 'z'
  };
  for (const auto& [a, b, fold, want] : cases) EXPECT_EQ(m::_path_order_less(a, b, fold), want) << a << " vs " << b;
}

#ifndef _WIN32  // payload scanning with modes and links runs on the Linux build machines
TEST(ScanPayload, ListsRegularFilesInComponentOrderWithModes) {
  TempDir d;
  const auto p = d.path() / "payload";
  write_file(p / "a-b", "1");
  write_file(p / "a" / "x", "22");
  write_file(p / ".hidden", "");
  write_file(p / "bin" / "run744", "#!");
  write_file(p / "bin" / "run711", "#!");
  write_file(p / "bin" / "run001", "#!");
  write_file(p / "plain", "text");
  // An empty directory gives no entry, because only regular files are listed.
  std::filesystem::create_directories(p / "emptydir");
  ::chmod((p / "bin" / "run744").c_str(), 0744);
  ::chmod((p / "bin" / "run711").c_str(), 0711);
  ::chmod((p / "bin" / "run001").c_str(), 0601);
  ::chmod((p / "plain").c_str(), 0644);
  // A link to a file counts as its target; a link to a directory is not
  // entered; a dangling link is dropped.
  write_file(d.path() / "outside" / "inner.txt", "outside!");
  // The link to a directory outside the payload must not add "linkdir/inner.txt".
  std::filesystem::create_directory_symlink(d.path() / "outside", p / "linkdir");
  std::filesystem::create_symlink(p / "plain", p / "linkfile");
  std::filesystem::create_symlink(p / "nothing", p / "dangling");

  const json files = m::scan_payload(p);
  // ".hidden" comes first and "a/x" comes before "a-b", in the component order tested above;
  // "dangling", "linkdir" and "emptydir" are absent.
  EXPECT_EQ(paths_of(files),
            (std::vector<std::string>{".hidden", "a/x", "a-b", "bin/run001", "bin/run711", "bin/run744", "linkfile",
                                      "plain"}));
  std::map<std::string, json> by_path;
  for (const auto& e : files) by_path[e["path"]] = e;
  EXPECT_EQ(by_path["a/x"]["size"], 2);
  EXPECT_EQ(by_path["a/x"]["sha256"], sha256_hex("22"));
  // The link's size and digest are those of its target "plain".
  EXPECT_EQ(by_path["linkfile"]["size"], 4);
  EXPECT_EQ(by_path["linkfile"]["sha256"], sha256_hex("text"));
  // Any execute bit, even only the one for others in 0601, gives "0755", and a file with no
  // execute bit has no "mode" member.
  for (const char* exec : {"bin/run744", "bin/run711", "bin/run001"}) EXPECT_EQ(by_path[exec]["mode"], "0755") << exec;
  for (const char* plain : {"plain", "a/x", ".hidden"}) EXPECT_FALSE(by_path[plain].contains("mode")) << plain;
  // Entry members in writer order.
  std::vector<std::string> keys;
  for (auto it = by_path["bin/run744"].begin(); it != by_path["bin/run744"].end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps insertion order, so this pins the order in which the writer adds
  // the members.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "sha256", "size", "mode"}));
}
#endif

// Names in scripts that no ANSI code page holds together are listed as UTF-8
// with "/" between components, and their files are read where they are.
TEST(ScanPayload, ListsNamesOutsideTheAnsiCodePage) {
  TempDir d;
  const auto p = d.path() / "payload";
  // path_from_utf8 builds the native path, so the file can be created even where the narrow code
  // page cannot hold these characters.
  write_file(p / vintaro_launcher::platform::path_from_utf8("Ωμέγα/日本 ção.txt"), "ゲーム");
  const json files = m::scan_payload(p);
  ASSERT_EQ(paths_of(files), std::vector<std::string>{"Ωμέγα/日本 ção.txt"});
  EXPECT_EQ(files[0]["sha256"], sha256_hex("ゲーム"));
  // The content is three characters of three UTF-8 bytes each, so the size is 9 bytes.
  EXPECT_EQ(files[0]["size"], 9);
}

TEST(ScanPayload, MissingDirectoryFails) {
  TempDir d;
  EXPECT_THROW(m::scan_payload(d / "nope"), std::filesystem::filesystem_error);
}

// A value from unportable_name means the relative path is refused for that target. Windows refuses
// reserved device names in any component, in any case, with or without an extension, and before a
// space; it also refuses a trailing dot or space and the characters <>:"|?*\. Names such as
// CONSOLE and com10 pass. Control characters are refused for every target.
TEST(UnportableName, RefusesWhatTheTargetCannotHold) {
  struct Case {
    std::string rel;
    bool on_windows;  // refused for windows
    bool elsewhere;   // refused for linux and mac
  };
  const std::vector<Case> cases{
      {"data/items/sword.json", false, false},
      {"Leia-me agora.txt", false, false},
      {"mapa#2.dat", false, false},
      {".config", false, false},
      {"CONSOLE.txt", false, false},
      {"com10", false, false},
      {"a.b.c", false, false},
      {"CON", true, false},
      {"con.txt", true, false},
      {"data/Nul.tar.gz", true, false},
      {"aux/readme", true, false},
      {"prn .txt", true, false},
      {"COM1", true, false},
      {"lpt9.log", true, false},
      {"COM\xc2\xb9", true, false},
      {"notes.", true, false},
      {"dir./file", true, false},
      {"trailing ", true, false},
      {"a<b", true, false},
      {"a>b", true, false},
      {"c:d", true, false},
      {"say\"hi\"", true, false},
      {"a|b", true, false},
      {"why?", true, false},
      {"*.dat", true, false},
      {"back\\slash", true, false},
      {"line\nbreak", true, true},
      {"tab\there", true, true},
      {"dir\x01/file", true, true},
      {"del\x7f", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m::unportable_name(c.rel, "windows").has_value(), c.on_windows) << c.rel;
    for (const char* other : {"linux", "mac"})
      EXPECT_EQ(m::unportable_name(c.rel, other).has_value(), c.elsewhere) << c.rel << " " << other;
  }
}

TEST(BuildManifest, WritesMembersInOrderAndBinaryOnlyWithDigest) {
  TempDir d;
  write_file(d / "payload" / "vintaro", "game");
  m::BuildOptions o;
  o.payload_dir = d / "payload";
  o.game_version = "1.2.3";
  o.channel = "stable";
  o.platform = "linux";
  o.launch = "vintaro";
  o.launch_args = {"--b", "--a"};
  o.launcher_version = "1.4.0";
  o.launcher_min_supported = "1.0.0";
  o.launcher_site_url = "https://example.invalid/get";
  o.launcher_self_update = true;
  o.launcher_download = {{"linux", "launcher/vintaro-launcher"}};
  // Without a digest the "binary" member is not written, so this size is not checked here.
  o.launcher_binary_size = 99;  // ignored without a digest
  o.min_protocol_version = 7;
  o.generated_at = "2024-01-01T00:00:00Z";

  json man = m::build_manifest(o);
  auto keys = [](const json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
  };
  // The ordered JSON keeps members in the order build_manifest adds them, so these lists pin the
  // written layout.
  EXPECT_EQ(keys(man), (std::vector<std::string>{"schema", "generated_at", "game", "launcher", "min_protocol_version"}));
  EXPECT_EQ(keys(man["game"]),
            (std::vector<std::string>{"version", "channel", "platform", "launch", "launch_args", "files"}));
  EXPECT_EQ(keys(man["launcher"]),
            (std::vector<std::string>{"version", "min_supported", "self_update", "download", "site_url"}));
  EXPECT_EQ(man["schema"], 1);
  EXPECT_EQ(man["game"]["launch_args"], json({"--b", "--a"}));
  EXPECT_EQ(man["game"]["files"].size(), 1u);
  EXPECT_EQ(man["launcher"]["self_update"], true);
  EXPECT_EQ(man["min_protocol_version"], 7);

  o.launcher_binary_sha256 = std::string(64, 'a');
  o.launcher_binary_size = 0;
  man = m::build_manifest(o);
  EXPECT_EQ(keys(man["launcher"]).back(), "binary");
  // Once a digest is set, "binary" is added last in "launcher", and a size of 0 is still written.
  EXPECT_EQ(man["launcher"]["binary"], json({{"sha256", std::string(64, 'a')}, {"size", 0}}));
}

TEST(Dump, RendersExactText) {
  json j = json::object();
  j["z"] = 1;
  j["a"] = "ação \"q\" \\ \x01";
  j["empty_list"] = json::array();
  j["empty_obj"] = json::object();
  j["list"] = json::array({1, "two"});
  j["nested"] = json::object({{"k", false}});
  const std::string want =
      "{\n"
      "  \"z\": 1,\n"
      "  \"a\": \"ação \\\"q\\\" \\\\ \\u0001\",\n"
      "  \"empty_list\": [],\n"
      "  \"empty_obj\": {},\n"
      "  \"list\": [\n"
      "    1,\n"
      "    \"two\"\n"
      "  ],\n"
      "  \"nested\": {\n"
      "    \"k\": false\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(m::dump_text(j, false), want);
  std::string crlf;
  // The expected CRLF form is built from the LF text, so the two forms differ only in their line
  // ends.
  for (char c : want) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(m::dump_text(j, true), crlf);
  // A line break inside a value is escaped, so CR LF never touches content.
  EXPECT_EQ(m::dump_text(json("a\nb"), true), "\"a\\nb\"\r\n");
}

TEST(DumpLoad, RoundTripsAndReplacesEarlierContent) {
  TempDir d;
  // The existing file is longer than the new text, so matching content shows that dump replaces
  // the file rather than writing over its start.
  write_file(d / "m.json", std::string(5000, 'x'));
  json j = json::object({{"b", 1}, {"a", json::array({"ü", 2.5, nullptr})}});
  m::dump(j, d / "m.json");
  // CR LF line ends are expected only when the host is Windows.
  EXPECT_EQ(vtest::read_file(d / "m.json"), m::dump_text(j, vtest::kHostPlatform == std::string("windows")));
  const json back = m::load(d / "m.json");
  EXPECT_EQ(back, j);
  // The first key stays "b", which shows that load keeps the file's member order.
  EXPECT_EQ(back.begin().key(), "b");  // order kept
}

TEST(Load, ReturnsAnyJsonValueAndRefusesBadText) {
  TempDir d;
  write_file(d / "arr", "[1, 2]");
  EXPECT_EQ(m::load(d / "arr"), json({1, 2}));
  // A byte order mark, invalid UTF-8, truncated or empty text and trailing words throw
  // runtime_error, while a missing file throws filesystem_error instead.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"bom", "\xEF\xBB\xBF{}"},
      {"latin1", "{\"a\": \"\xE9\"}"},
      {"truncated", "{\"a\": "},
      {"empty", ""},
      {"trailing", "{} x"},
  };
  for (const auto& [name, text] : bad) {
    write_file(d / name, text);
    EXPECT_THROW(m::load(d / name), std::runtime_error) << name;
  }
  EXPECT_THROW(m::load(d / "missing"), std::filesystem::filesystem_error);
}
