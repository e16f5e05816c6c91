// Release acceptance of a parsed manifest, installed marker, path gate,
// update plan, removal and launch command (everything of the updater that
// needs no server).
#include "vintaro_launcher/release/updater.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <thread>

#include <functional>

#include "support/test_support.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/space.hpp"

namespace fs = std::filesystem;
namespace u = vintaro_launcher::updater;
namespace man = vintaro_launcher::manifest;
namespace rel = vintaro_launcher::release;
namespace platform = vintaro_launcher::platform;
namespace proc = vintaro_launcher::proc;
using json = nlohmann::ordered_json;
using u::ErrorKind;
using u::NetError;
using vtest::TempDir;
using vtest::write_file;

namespace {

// The prefix of a refusal by the path rules (absolute, parent, blank); MSG_OUTSIDE is the prefix
// for a path that resolves outside the installation through a link, as the SafeRel test shows.
const std::string MSG_ESCAPES = "caminho de manifest inválido (escapa da instalação): ";
const std::string MSG_OUTSIDE = "caminho de manifest fora da instalação: ";

// Builds one manifest entry. The digest is computed by writing content to a file in a single
// static scratch directory, overwritten on each call. The size is the content's length, and no
// mode is set.
json entry(const std::string& path, const std::string& content) {
  json e = json::object();
  e["path"] = path;
  e["sha256"] = man::sha256_file([&] {
    static TempDir scratch;
    write_file(scratch / "h", content);
    return scratch / "h";
  }());
  e["size"] = content.size();
  return e;
}

// A minimal schema 1 manifest for the Linux dev channel, launching "vintaro" with no arguments.
json manifest_with(std::vector<json> files, const std::string& version = "1.0.0") {
  json game = json::object();
  game["version"] = version;
  game["channel"] = "dev";
  game["platform"] = "linux";
  game["launch"] = "vintaro";
  game["launch_args"] = json::array();
  game["files"] = json(std::move(files));
  json m = json::object();
  m["schema"] = 1;
  m["game"] = std::move(game);
  return m;
}

// The paths of the entries of manifest m that plan fetches.
std::vector<std::string> paths_of(const json& m, const u::UpdatePlan& plan) {
  std::vector<std::string> out;
  // to_download holds indices into the manifest's file list, which are mapped back to their paths
  // here.
  for (const std::size_t i : plan.to_download) out.push_back(m["game"]["files"].at(i)["path"]);
  return out;
}

// The plan for manifest m against dir, with the marker given as JSON.
u::UpdatePlan plan_of(const json& m, const fs::path& dir, const std::optional<json>& marker = std::nullopt) {
  std::optional<u::Installed> installed;
  // The marker goes through installed_from_json, the same reading a parsed marker document gets.
  if (marker) installed = u::installed_from_json(*marker);
  return u::compute_plan(rel::accept(m), dir, installed);
}

// The kind of NetError that f throws; nullopt when it throws none.
template <typename F>
std::optional<ErrorKind> error_kind(F&& f) {
  // Only NetError is caught; any other exception still fails the test.
  try {
    f();
  } catch (const NetError& e) {
    return e.kind();
  }
  return std::nullopt;
}

std::string gate_message(const fs::path& dir, const std::string& path) {
  try {
    // "<accepted>" is returned when the gate lets the path through, so comparing it with an
    // expected refusal message fails visibly.
    u::_safe_rel(dir, path);
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::unsafe_path) << path;
    return e.what();
  }
  return "<accepted>";
}

}  // namespace

TEST(QuoteLiteral, WritesPythonStyleLiteral) {
  // Single quotes are used unless the text has a single quote and no double quote. Backslash, tab,
  // newline and CR are escaped, control bytes and 0x7f become \xNN, and valid UTF-8 stays as
  // written. The exceptions are U+00A0 and U+2028, which are escaped. An embedded NUL is kept
  // because the input is built with an explicit length of 5.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "'a/b'"},
      {"it's", "\"it's\""},
      {"it's \"q\"", "'it\\'s \"q\"'"},
      {"a\\b", "'a\\\\b'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x7f", "'\\x7f'"},
      {"ação", "'ação'"},
      {"\xc2\xa0", "'\\xa0'"},
      {"\xe2\x80\xa8", "'\\u2028'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(u::_quote_literal(in), want);
}

TEST(PathRules, RefusesAbsoluteParentAndBlank) {
  struct Case {
    std::string rel;
    bool windows;
    bool refused;
  };
  // On Linux only "/" separates components. An absolute path, any ".." component and blank text
  // are refused, while names like "..x", "..." or "a\..\b" are plain names. On Windows, backslash
  // paths, drives and UNC shares are refused too. "\x" and "D:x" pass here and are left to the
  // containment check.
  const std::vector<Case> cases = {
      {"a/b", false, false},       {"/etc/passwd", false, true}, {"../x", false, true},
      {"a/../b", false, true},     {"a/..", false, true},        {"", false, true},
      {"  \t\n", false, true},     {"..x/y", false, false},      {"a/...", false, false},
      {"a\\..\\b", false, false},  // a backslash is part of a name on Linux
      {"C:\\x", false, false},     {"./a", false, false},
      {"a\\..\\b", true, true},    {"C:\\x", true, true},        {"c:/x", true, true},
      {"\\\\srv\\share\\x", true, true},
      {"\\x", true, false},        // rooted without drive: caught by the containment check
      {"D:x", true, false},        // drive-relative: caught by the containment check
      {"a\\b", true, false},       {"/x", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(u::_rel_refused(c.rel, c.windows), c.refused) << c.rel << " windows=" << c.windows;
}

TEST(PathRules, WindowsNamesThatAreNoPlainFile) {
  // Refused names: device names in any component and any case, even with an extension (nul.txt,
  // Com1.dll), but not COM10 or console. Also a component ending in a dot or space ("dir /a" has
  // the component "dir "), any colon, the characters <>"|?* and control bytes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"data/a.txt", false},    {"data\\sub\\a.txt", false}, {"./a", false},          {"ação 1%.txt", false},
      {"CON", true},            {"nul.txt", true},             {"data/Com1.dll", true},  {"LPT9", true},
      {"console", false},       {"COM10", false},              {"a.", true},             {"dir /a", true},
      {"a ", true},             {"a.txt:stream", true},        {"C:x", true},            {"a<b", true},
      {"a>b", true},            {"a\"b", true},                {"a|b", true},            {"a?b", true},
      {"a*b", true},            {"a\x01b", true},
  };
  for (const auto& [rel, refused] : cases) EXPECT_EQ(u::_win_name_refused(rel), refused) << rel;
}

#ifdef _WIN32
TEST(SafeRel, WindowsRefusesDeviceNamesStreamsAndReparsePointsButFoldsCase) {
  TempDir d;
  for (const char* rel : {"CON", "data/nul.txt", "a.txt:zone", "a.", "b "}) {
    // Each of these is refused before any file is touched.
    EXPECT_THROW(u::_safe_rel(d.path(), rel), vintaro_launcher::net::NetError) << rel;
  }
  write_file(d.path() / "Data" / "a.bin", "x");
  // The file was written as "Data/a.bin" and is asked for as "data\A.BIN". The result must still
  // lie inside the canonical install directory, with letter case ignored.
  const auto r = u::_safe_rel(d.path(), "data\\A.BIN");
  EXPECT_TRUE(u::_is_within(fs::weakly_canonical(d.path()).string(), r.string(), true)) << r;
  // A junction inside the install directory that leads out of it.
  TempDir outside;
  const fs::path link = d.path() / "link";
  const std::string cmd = "cmd /c mklink /J \"" + link.string() + "\" \"" + outside.path().string() + "\" >nul 2>&1";
  // The junction case runs only where mklink succeeds; otherwise it is passed over quietly.
  if (std::system(cmd.c_str()) == 0 && fs::exists(link)) {
    EXPECT_THROW(u::_safe_rel(d.path(), "link/x.txt"), vintaro_launcher::net::NetError);
  }
}

// Names that no ANSI code page holds together: the gate joins, compares and
// probes them as the file system sees them, so a file is found where it is
// and a junction with such a name is still refused.
TEST(SafeRel, WindowsNamesOutsideTheAnsiCodePage) {
  namespace fsprobe = vintaro_launcher::fsprobe;
  TempDir d;
  // The install directory name mixes Portuguese, Greek and Japanese, so no single ANSI code page
  // can hold it.
  const fs::path inst = d.path() / platform::path_from_utf8("Jogo Ωμέγα 日本");
  write_file(inst / platform::path_from_utf8("data/Ωμέγα/日本.txt"), "x");
  const fs::path canon = fs::canonical(inst);
  struct Case {
    std::string rel;
    fs::path want;
    fsprobe::Kind found;
  };
  // An existing file is found as regular, an existing directory as other, and a path that does not
  // exist yet still resolves, with its kind left unchecked.
  const std::vector<Case> cases = {
      {"data/Ωμέγα/日本.txt", canon / u8"data" / u8"Ωμέγα" / u8"日本.txt", fsprobe::Kind::regular},
      {"data/Ωμέγα", canon / u8"data" / u8"Ωμέγα", fsprobe::Kind::other},
      {"ゲーム/новый.exe", canon / u8"ゲーム" / u8"новый.exe", fsprobe::Kind::unknown},
  };
  for (const auto& c : cases) {
    fsprobe::Entry found;
    u::PathGate gate(inst);
    const fs::path got = gate.resolve(c.rel, &found);
    EXPECT_TRUE(got == c.want) << c.rel << " -> " << platform::path_to_utf8(got);
    if (c.found != fsprobe::Kind::unknown) EXPECT_EQ(found.kind, c.found) << c.rel;
  }
  // A parent step, a rooted path and a stream suffix are refused under such names as well.
  for (const char* rel : {"..\\Ωμέγα", "\\日本\\x", "data/Ωμέγα/日本.txt:ゲーム"}) {
    EXPECT_EQ(error_kind([&] { u::_safe_rel(inst, rel); }), ErrorKind::unsafe_path) << rel;
  }
  // A junction named in Japanese inside the install directory, leading out.
  TempDir outside;
  const fs::path link = inst / u8"日本";
  const std::wstring cmd =
      L"cmd /c mklink /J \"" + link.wstring() + L"\" \"" + outside.path().wstring() + L"\" >nul 2>&1";
  if (_wsystem(cmd.c_str()) == 0 && fs::exists(link)) {
    EXPECT_EQ(error_kind([&] { u::_safe_rel(inst, "日本/x.txt"); }), ErrorKind::unsafe_path);
  }
}
#endif

TEST(PathRules, WindowsJoinAndContainment) {
  const std::string base = "C:\\Users\\p\\AppData\\Local\\Vintaro\\game";
  struct Case {
    std::string rel;
    std::string joined;
    bool within;
  };
  // A relative path is joined with a backslash and its own separators are kept. A path rooted
  // without a drive takes the base's drive. A path on another drive stays as it is and lies
  // outside. "c:data\x" names the base's own drive in other case, so it is joined onto the base.
  const std::vector<Case> cases = {
      {"data\\a.txt", base + "\\data\\a.txt", true},
      {"data/a.txt", base + "\\data/a.txt", true},
      {"\\Windows\\x", "C:\\Windows\\x", false},
      {"/Windows/x", "C:/Windows/x", false},
      {"D:x", "D:x", false},
      {"d:\\x", "d:\\x", false},
      {"c:data\\x", base + "\\data\\x", true},
  };
  for (const auto& c : cases) {
    const std::string j = u::_win_join(base, c.rel);
    EXPECT_EQ(j, c.joined) << c.rel;
    EXPECT_EQ(u::_is_within(base, j, true), c.within) << c.rel;
  }
  // Letter case is ignored on Windows, not on Linux.
  EXPECT_TRUE(u::_is_within(base, "c:\\users\\P\\appdata\\local\\vintaro\\GAME\\x", true));
  // Containment compares whole components: "game-2" is not inside "game", the directory counts as
  // inside itself, and its parent does not.
  EXPECT_FALSE(u::_is_within("/home/p/game", "/home/p/Game/x", false));
  EXPECT_TRUE(u::_is_within("/home/p/game", "/home/p/game", false));
  EXPECT_FALSE(u::_is_within("/home/p/game", "/home/p/game-2/x", false));
  EXPECT_FALSE(u::_is_within("/home/p/game", "/home/p", false));
  // Resolved paths compare with case and separators folded on Windows only.
  EXPECT_EQ(u::_path_key(base + "\\Data/A.BIN", true), u::_path_key(base + "\\data\\a.bin", true));
  EXPECT_NE(u::_path_key("/home/p/game/Data/a.bin", false), u::_path_key("/home/p/game/data/a.bin", false));
}

// The key folds the letters Windows takes for one, beyond ASCII too, and
// never two that it keeps apart.
TEST(PathRules, WindowsKeyFoldsLetterCase) {
  struct Case {
    const char* what;
    std::string a, b;
    bool same;
  };
  // Only simple case pairs fold: one letter against one letter. ß does not become "ss", accents
  // are not dropped, composed and decomposed forms differ, and × and ÷ stay apart. Bytes that are
  // not UTF-8 keep their value while the ASCII around them still folds.
  const std::vector<Case> cases{
      {"ASCII and separators", "C:\\G\\Data/A.BIN", "c:/g/data\\a.bin", true},
      {"Latin-1", "\xc3\x89T\xc3\x89.txt", "\xc3\xa9t\xc3\xa9.txt", true},                        // ÉTÉ, été
      {"Latin Extended-A", "\xc5\x81\xc3\x93" "D\xc5\xb9", "\xc5\x82\xc3\xb3" "d\xc5\xba", true},  // ŁÓDŹ, łódź
      {"Y with diaeresis", "\xc5\xb8", "\xc3\xbf", true},                                             // Ÿ, ÿ
      {"Greek, final sigma", "\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82", true},                        // ΟΣ, ος
      {"Greek with tonos", "\xce\x8c", "\xcf\x8c", true},                                             // Ό, ό
      {"Cyrillic", "\xd0\x81\xd0\x96", "\xd1\x91\xd0\xb6", true},                                  // ЁЖ, ёж
      {"multiplication sign", "\xc3\x97", "\xc3\xb7", false},                                         // ×, ÷
      {"sharp s is no double s", "stra\xc3\x9f" "e", "STRASSE", false},
      {"accent kept", "e", "\xc3\xa9", false},
      {"composed and decomposed", "\xc3\xa9", "e\xcc\x81", false},
      {"bytes that are not UTF-8", "a\xff", "A\xff", true},
      {"not UTF-8, other bytes", "\xc3", "\xe3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::_path_key_of_text(c.a, true) == u::_path_key_of_text(c.b, true), c.same) << c.what;
    // Off Windows the key folds nothing, so any two different texts keep different keys.
    if (c.a != c.b) {
      EXPECT_NE(u::_path_key_of_text(c.a, false), u::_path_key_of_text(c.b, false)) << c.what;
    }
  }
}

TEST(SafeRel, RefusesEscapesWithQuotedPath) {
  TempDir d;
  const fs::path inst = d / "inst";
  fs::create_directories(inst / "sub");
  write_file(d / "secret", "s");
  // VTEST_SYMLINK_OR_SKIP skips the whole test where links cannot be made. out_file and out_dir
  // lead out of inst, while in_dir stays inside it.
  VTEST_SYMLINK_OR_SKIP(d / "secret", inst / "out_file", false);
  VTEST_SYMLINK_OR_SKIP(d.path(), inst / "out_dir", true);
  VTEST_SYMLINK_OR_SKIP(inst / "sub", inst / "in_dir", true);

  // The rule checks refuse absolute, parent and blank paths with MSG_ESCAPES. Links leading out
  // get MSG_OUTSIDE, even for "out_dir/new/file", which does not exist: the part that does exist
  // already resolves outside. A path containing a single quote is quoted with double quotes.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/etc/passwd", MSG_ESCAPES + "'/etc/passwd'"},
      {"a/../../x", MSG_ESCAPES + "'a/../../x'"},
      {"..", MSG_ESCAPES + "'..'"},
      {"", MSG_ESCAPES + "''"},
      {" \n", MSG_ESCAPES + "' \\n'"},
      {"out_file", MSG_OUTSIDE + "'out_file'"},
      {"out_dir/secret", MSG_OUTSIDE + "'out_dir/secret'"},
      {"out_dir/new/file", MSG_OUTSIDE + "'out_dir/new/file'"},
      {"out_dir/it's", MSG_OUTSIDE + "\"out_dir/it's\""},
  };
  for (const auto& [path, msg] : refused) EXPECT_EQ(gate_message(inst, path), msg) << path;

  const fs::path canon = fs::canonical(inst);
  // Accepted paths come back under the canonical install directory: "." and "./" steps are
  // removed, and a link inside resolves to its target.
  EXPECT_EQ(u::_safe_rel(inst, "a/./b.txt"), canon / "a" / "b.txt");
  EXPECT_EQ(u::_safe_rel(inst, "in_dir/x"), canon / "sub" / "x");
  EXPECT_EQ(u::_safe_rel(inst, "."), canon);
  // On Linux the backslashes remain part of a single name.
  EXPECT_EQ(u::_safe_rel(inst, "a\\..\\b"), canon / "a\\..\\b");
}

TEST(SafeRel, CanonicalisesTheInstallDirectoryItself) {
  TempDir d;
  fs::create_directories(d / "real");
  VTEST_SYMLINK_OR_SKIP(d / "real", d / "link", true);
  // A link as the install directory is resolved to its target.
  EXPECT_EQ(u::_safe_rel(d / "link", "x/y"), fs::canonical(d / "real") / "x" / "y");
  // Not existing yet: kept as written.
  EXPECT_EQ(u::_safe_rel(d / "new" / "game", "x"), fs::canonical(d.path()) / "new" / "game" / "x");
}

// Only paths under "data/items/" or "data/images/items/" match, with either separator. The match
// is case-sensitive, anchored at the start, and needs something below the directory.
TEST(Preservar, MatchesItemSubtreesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"data/items/sword.json", true},  {"data\\items\\sword.json", true}, {"data/images/items/a.png", true},
      {"data\\images/items/a.png", true}, {"Data/items/x", false},         {"data/items", false},
      {"data/itemsx/a", false},          {"x/data/items/a", false},        {"data/images/a.png", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(u::_preservar(path), want) << path;
}

TEST(InstalledMarker, AbsentUnlessAValidJsonObjectAndEmptyOnlyWhenBlank) {
  TempDir d;
  // The marker sits in the install directory as ".vintaro_installed.json".
  EXPECT_EQ(u::installed_path(d.path()), d.path() / ".vintaro_installed.json");
  EXPECT_FALSE(u::load_installed(d.path()));
  // Each of these texts gives no marker: broken or non-object JSON, invalid UTF-8 (Latin-1,
  // surrogates, overlong forms, a lone escape), a byte-order mark, trailing text, or a valid
  // object padded past INSTALLED_MARKER_MAX_BYTES.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"half", "{\"version\": \"1.0"}, {"latin1", "{\"v\": \"\xE9\"}"}, {"bom", "\xEF\xBB\xBF{}"},
      {"array", "[1]"},                {"text", "\"x\""},                {"trailing", "{} x"},
      {"surrogate", "{\"v\": \"\xED\xA0\x80\"}"}, {"overlong", "{\"v\": \"\xC0\xAF\"}"},
      {"byte outside a text", "{\"v\": 1\xC3\xA9}"}, {"lone escape", "{\"v\": \"\\ud800\"}"},
      {"past the cap", "{\"version\": \"1.0.0\"}" + std::string(u::INSTALLED_MARKER_MAX_BYTES, ' ')},
      // The parser stops at a NUL; a byte that is not UTF-8 further on
      // still makes the file no marker (found by fuzzing).
      {"not UTF-8 after a NUL", "{}" + std::string(60, '\0') + "\xBE" + std::string(4, '\0') + "siz"},
  };
  for (const auto& [name, text] : bad) {
    write_file(u::installed_path(d.path()), text);
    EXPECT_FALSE(u::load_installed(d.path())) << name;
  }
  fs::remove(u::installed_path(d.path()));
  // A directory where the marker should be also counts as no marker.
  fs::create_directory(u::installed_path(d.path()));
  EXPECT_FALSE(u::load_installed(d.path()));
  fs::remove(u::installed_path(d.path()));
  write_file(u::installed_path(d.path()), "{\"version\": \"1.2.3\"}");
  ASSERT_TRUE(u::load_installed(d.path()));
  EXPECT_EQ(u::load_installed(d.path())->version, "1.2.3");
  EXPECT_FALSE(u::load_installed(d.path())->empty());
  // "{}" is a marker all the same, one that names no release; a version
  // that is not text counts as absent.
  write_file(u::installed_path(d.path()), "{}");
  ASSERT_TRUE(u::load_installed(d.path()));
  EXPECT_TRUE(u::load_installed(d.path())->empty());
  write_file(u::installed_path(d.path()), "{\"version\": 9}");
  EXPECT_EQ(u::load_installed(d.path())->version, std::nullopt);
  // Text after a NUL is not read as JSON, as in every other reading.
  write_file(u::installed_path(d.path()), std::string("{\"version\": \"1.0\"}\0{\"version\": \"2.0\"}", 37));
  ASSERT_TRUE(u::load_installed(d.path()));
  EXPECT_EQ(u::load_installed(d.path())->version, "1.0");
}

// The temporary path is prepared as a link to victim. write_installed must remove that link rather
// than write through it: victim keeps its content and its link count falls back to 1.
TEST(InstalledMarker, ATemporaryLinkIsReplacedNeverWrittenThrough) {
  // Hard link first: a system without symbolic links skips the rest.
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir d;
    const fs::path victim = d.path() / "victim";
    const fs::path tmp = d.path() / ".vintaro_installed.json.tmp";
    write_file(victim, "keep me");
    if (hard) {
      std::error_code ec;
      fs::create_hard_link(victim, tmp, ec);
      if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    } else {
      VTEST_SYMLINK_OR_SKIP(victim, tmp, false);
    }
    rel::Game game;
    game.raw = json::object({{"version", "2.0.0"}, {"files", json::array()}});
    u::write_installed(d.path(), game);
    EXPECT_EQ(vtest::read_file(victim), "keep me");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    // The marker must end up as a regular file, not a link, and the temporary must be gone.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(u::installed_path(d.path()))));
    EXPECT_EQ(u::load_installed(d.path())->version, "2.0.0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

// A marker many times larger than the pieces it is written in: the file holds
// exactly what the document would dump, and a write that fails part-way
// leaves the previous marker and no temporary file.
TEST(InstalledMarker, LargeReleaseIsWrittenWholeOrNotAtAll) {
  TempDir d;
  std::vector<json> files;
  // There are 3000 entries. Paths contain ç, a quote, a backslash and a tab; every fifth digest is
  // not hex ("ABC" + i); every third entry has a mode. All of these must survive the marker
  // writer.
  for (int i = 0; i < 3000; ++i) {
    json e = json::object();
    e["path"] = "dir " + std::to_string(i % 7) + "/\u00e7\"\\\t" + std::to_string(i) + ".dat";
    e["sha256"] = i % 5 ? man::sha256_hex(std::to_string(i)) : "ABC" + std::to_string(i);
    e["size"] = i;
    if (i % 3 == 0) e["mode"] = "0755";
    files.push_back(std::move(e));
  }
  const json m = manifest_with(std::move(files));
  const rel::Release r = rel::accept_text(man::dump_text(m, false));
  ASSERT_TRUE(r.game.files_elided);
  // The marker text built from the accepted release must equal a plain dump of the game section
  // for both line-end styles.
  for (bool crlf : {false, true}) EXPECT_EQ(u::marker_text(r.game, crlf), man::dump_text(m["game"], crlf));
#ifdef _WIN32
  const bool crlf_here = true;
#else
  const bool crlf_here = false;
#endif
  u::write_installed(d.path(), r.game);
  const std::string written = vtest::read_file(u::installed_path(d.path()));
  EXPECT_EQ(written, man::dump_text(m["game"], crlf_here));
#ifndef _WIN32
  rel::Game next = r.game;
  // One entry fewer, so a successful write would change the marker.
  next.files.pop_back();
  {
    // Writes past 100 000 bytes fail (EFBIG) while the limit holds.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // SIGXFSZ is ignored so the oversized write fails with an error instead of ending the test
    // process. The limit and the handler are restored afterwards.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old;
    lower.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &lower);
    EXPECT_THROW(u::write_installed(d.path(), next), fs::filesystem_error);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
  // The previous marker must be untouched and no temporary left behind.
  EXPECT_EQ(vtest::read_file(u::installed_path(d.path())), written);
  EXPECT_FALSE(fs::exists(d.path() / ".vintaro_installed.json.tmp"));
#endif
}

// The marker as the file reader and as the reader of a parsed document see it.
std::vector<std::optional<u::Installed>> both_readings(const std::string& text) {
  // One static directory is reused for every call. json::parse throws on invalid text, so only
  // valid JSON can be given here.
  static TempDir d;
  write_file(u::installed_path(d.path()), text);
  return {u::load_installed(d.path()), u::installed_from_json(json::parse(text))};
}

std::vector<std::string> paths_of(const u::InstalledIndex& idx) {
  std::vector<std::string> out;
  // Entries are listed in the index's own order.
  for (const auto& e : idx.entries()) out.emplace_back(e.path);
  return out;
}

// A marker read with the release it likely records: when its bytes are
// that release's marker text it is taken from the release, otherwise it is
// read as any other. Either way the reading is the one the file gives.
TEST(InstalledMarker, ReadingWithTheExpectedReleaseGivesWhatTheFileSays) {
  TempDir d;
  const std::string sha(64, 'b');
  // The entries hold "a" twice and a non-hex digest "X", which makes the marker exercise duplicate
  // handling.
  const std::string entries = R"([{"path": "a", "sha256": ")" + sha + R"(", "size": 1},
      {"path": "d/b", "sha256": "X", "size": 2, "mode": "0755"}, {"path": "a", "sha256": "y", "size": 3}])";
  const rel::Release canonical = rel::accept_text(R"({"schema": 1, "game": {"version": "2.0", "files": )" + entries + "}}");
  // Entries without digests, with members in another order, so this release is not read by the
  // fast path.
  const rel::Release kept = rel::accept_text(R"({"schema": 1, "game": {"files": [{"path": "a"}, {"size": 5, "path": "b"}]}})");
  const rel::Release bare = rel::accept_text(R"({"schema": 1, "game": {}})");
  ASSERT_TRUE(canonical.game.files_elided);
  ASSERT_FALSE(kept.game.files_elided);
  // Two readings count as the same when they agree on presence, version, has_members and each
  // entry's path and digest. find must also return the very entry at the same position.
  auto same = [](const std::optional<u::Installed>& a, const std::optional<u::Installed>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->version != b->version || a->has_members != b->has_members) return false;
    const auto& x = a->files.entries();
    const auto& y = b->files.entries();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].path != y[i].path || x[i].sha256 != y[i].sha256 || b->files.find(x[i].path) != &y[i]) return false;
    return true;
  };
  for (const rel::Release* r : {&canonical, &kept, &bare}) {
    const std::string text = u::marker_text(r->game, platform::is_windows());
    std::string changed_digest = text;
    // The last hex digit of the first full digest changes to 'c', so the text no longer matches
    // the release byte for byte.
    if (const auto at = changed_digest.find(sha); at != std::string::npos) changed_digest[at + 63] = 'c';
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"the release's own", text},
        {"the other line ends", u::marker_text(r->game, !platform::is_windows())},
        {"a digest changed", changed_digest},
        {"one more line end", text + "\n"},
        {"text after it", text + "x"},
        {"cut short", text.substr(0, text.size() - 2)},
        {"another release's", u::marker_text(r == &canonical ? kept.game : canonical.game, platform::is_windows())},
        {"empty", ""},
    };
    for (const auto& [name, marker] : cases) {
      write_file(u::installed_path(d.path()), marker);
      const auto plain = u::load_installed(d.path());
      // Reading with the expected release must give what the plain reading gives for every case,
      // matching or not.
      const auto with_release = u::load_installed(d.path(), &r->game);
      EXPECT_TRUE(same(with_release, plain)) << name << ":\n" << marker;
      // MarkerOnce must agree with the plain reading as well.
      u::MarkerOnce once(d.path());
      EXPECT_TRUE(same(once.get(&r->game), plain)) << name;
    }
  }
  // What the shortcut gives for the publisher's release: a repeated path
  // keeps its first place and takes the later digest.
  write_file(u::installed_path(d.path()), u::marker_text(canonical.game, platform::is_windows()));
  const auto inst = u::load_installed(d.path(), &canonical.game);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->version, "2.0");
  EXPECT_EQ(paths_of(inst->files), (std::vector<std::string>{"a", "d/b"}));
  EXPECT_EQ(inst->files.find("a")->sha256, "y");
  EXPECT_EQ(inst->files.find("d/b")->sha256, "X");
}

TEST(InstalledIndex, LaterDuplicateReplacesInPlaceAndOddEntriesAreSkipped) {
  // Dropped entries: a numeric path, a bare string, and an object without "path". A nested "path"
  // or "files" inside another member is ignored. A non-text digest keeps the entry with no digest.
  // A repeated key in one object takes its last value, so the last entry is "e2" with digest "6".
  const std::string text = R"({"files": [
      {"path": "a", "sha256": "1"}, {"path": "b", "sha256": "2"}, {"path": 5}, "junk", {"nopath": 1},
      {"path": "a", "sha256": "3"}, {"path": "c", "sha256": "4", "x": {"path": "no", "files": []}},
      {"path": "d", "sha256": [1]}, {"sha256": "6", "path": "e\u00e9", "path": "e2"}], "version": 1, "version": "2.0"})";
  for (const auto& inst : both_readings(text)) {
    ASSERT_TRUE(inst);
    const auto idx = inst->files;  // a copy keeps its texts
    EXPECT_EQ(paths_of(idx), (std::vector<std::string>{"a", "b", "c", "d", "e2"}));
    // The second "a" replaced the first one's digest while keeping its first position.
    EXPECT_EQ(idx.find("a")->sha256, "3");
    EXPECT_EQ(idx.find("e2")->sha256, "6");
    EXPECT_EQ(idx.find("d")->sha256, std::nullopt);
    EXPECT_EQ(idx.find("zzz"), nullptr);
    EXPECT_EQ(inst->version, "2.0");
  }
  // A later "files" replaces an earlier one; one that is not a list leaves none.
  for (const char* odd : {R"({"files": {"a": 1}})", R"({"files": null})", "{}",
                          R"({"files": [{"path": "a"}], "files": 3})"}) {
    for (const auto& inst : both_readings(odd)) EXPECT_TRUE(inst->files.empty()) << odd;
  }
  for (const auto& inst : both_readings(R"({"files": [{"path": "a"}], "files": [{"path": "b"}]})"))
    EXPECT_EQ(paths_of(inst->files), std::vector<std::string>{"b"});
  for (const auto& inst : both_readings("[1,2]")) EXPECT_FALSE(inst);
  // A digest that is not text vouches for nothing.
  for (const auto& inst : both_readings(R"({"files": [{"path": "a", "sha256": 1}]})"))
    EXPECT_EQ(inst->files.find("a")->sha256, std::nullopt);
}

TEST(InstalledIndex, ManyEntriesAndLongTextsAreAllFound) {
  std::string text = R"({"files": [)";
  const std::string long_path(700000, 'p');
  // 20000 entries, and one path of 700,000 characters at the end, must all be found and kept in
  // order.
  for (int i = 0; i < 20000; ++i) text += R"({"path": "d/f)" + std::to_string(i) + R"(", "sha256": "h)" + std::to_string(i) + "\"},";
  text += R"({"path": ")" + long_path + R"(", "sha256": "long"}]})";
  for (const auto& inst : both_readings(text)) {
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->files.size(), 20001u);
    EXPECT_EQ(inst->files.find("d/f0")->sha256, "h0");
    EXPECT_EQ(inst->files.find("d/f19999")->sha256, "h19999");
    EXPECT_EQ(inst->files.find(long_path)->sha256, "long");
    EXPECT_EQ(inst->files.entries().back().path, long_path);
  }
}

// What an update still needs on disk: each planned file's size, less what a
// ".part" holds that the download will continue, plus the margin; it fits
// exactly up to the byte.
TEST(FreeSpaceRule, CountsWhatIsLeftToFetchAndTheMargin) {
  // Decimal megabytes, unlike the binary units in the store tests.
  const std::uint64_t MB = 1000000;
  const std::uint64_t margin_of = [] { return u::SPACE_MARGIN; }();
  struct Case {
    const char* what;
    std::vector<u::PlannedBytes> files;
    std::size_t release_files;
    std::uint64_t needed;
  };
  // needed = SPACE_MARGIN + SPACE_PER_MARKER_ENTRY per release file + SPACE_PER_DOWNLOAD per
  // planned file + bytes still to fetch. A part is continued only with a digest and while it is
  // smaller than the file. For 200 MB with 150 MB already held, 50 MB is still needed.
  const Case cases[] = {
      {"nothing to fetch: the marker's lines and the fixed margin", {}, 10, margin_of + 10 * u::SPACE_PER_MARKER_ENTRY},
      {"two files", {{200 * MB, true, 0}, {5, true, 0}}, 2,
       margin_of + 2 * u::SPACE_PER_MARKER_ENTRY + 2 * u::SPACE_PER_DOWNLOAD + 200 * MB + 5},
      {"a part that will be continued counts as downloaded", {{200 * MB, true, 150 * MB}}, 1,
       margin_of + u::SPACE_PER_MARKER_ENTRY + u::SPACE_PER_DOWNLOAD + 50 * MB},
      {"without a digest a part is not continued", {{200 * MB, false, 150 * MB}}, 1,
       margin_of + u::SPACE_PER_MARKER_ENTRY + u::SPACE_PER_DOWNLOAD + 200 * MB},
      {"a part as large as the file starts over", {{100, true, 100}}, 1,
       margin_of + u::SPACE_PER_MARKER_ENTRY + u::SPACE_PER_DOWNLOAD + 100},
      {"an entry without a size counts its block only", {{std::nullopt, true, 7}}, 1,
       margin_of + u::SPACE_PER_MARKER_ENTRY + u::SPACE_PER_DOWNLOAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t needed = u::space_needed(c.files, c.release_files);
    EXPECT_EQ(needed, c.needed);
    // space_fits(needed, free) accepts free equal to needed and refuses one byte less.
    EXPECT_TRUE(u::space_fits(needed, needed)) << "an exact fit fits";
    EXPECT_FALSE(u::space_fits(needed, needed - 1));
  }
}

// Each test gets its own empty install directory inside a temporary directory.
class PlanTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path inst = tmp / "inst";
  void SetUp() override { fs::create_directories(inst); }
  void put(const std::string& rel, const std::string& content) { write_file(inst / rel, content); }
};

TEST_F(PlanTest, EmptyDirectoryWithoutMarkerDownloadsEverything) {
  json m = manifest_with({entry("a", "aaa"), entry("d/b", "bb")});
  auto plan = plan_of(m, inst);
  EXPECT_EQ(paths_of(m, plan), (std::vector<std::string>{"a", "d/b"}));
  // The planned entry carries the digest and size from the manifest, with no mode.
  EXPECT_EQ(rel::accept(m).game.files[plan.to_download[0]],
            (rel::FileEntry{"a", m["game"]["files"][0]["sha256"], 3, std::nullopt}));
  // total_bytes is 3 + 2.
  EXPECT_EQ(plan.total_bytes, 5u);
  EXPECT_TRUE(plan.to_delete.empty());
  EXPECT_FALSE(plan.up_to_date());
}

TEST_F(PlanTest, PresentFilesWithoutMarkerAreHashedAndExtrasKept) {
  json m = manifest_with({entry("a", "aaa"), entry("d/b", "bb")});
  put("a", "aaa");
  put("d/b", "bb");
  // save.dat appears in neither release nor marker, so the plan keeps it.
  put("save.dat", "player");
  auto plan = plan_of(m, inst);
  EXPECT_TRUE(plan.up_to_date());
  EXPECT_TRUE(u::is_ready(rel::accept(m), inst, std::nullopt));
  // Same size, other content, no marker to vouch: hashed and fetched.
  put("a", "xyz");
  EXPECT_EQ(paths_of(m, plan_of(m, inst)), std::vector<std::string>{"a"});
}

TEST_F(PlanTest, MarkerShortcutSkipsReadingContent) {
  json m = manifest_with({entry("a", "aaa"), entry("b", "bbbb")});
  // Same sizes, different content: only the marker can make these current,
  // which shows their content was never read.
  put("a", "XXX");
  put("b", "YYYY");
  // The marker is the manifest's own game section, vouching for every digest it lists.
  json marker = m["game"];
  auto plan = plan_of(m, inst, marker);
  EXPECT_TRUE(plan.up_to_date());
  // The shortcut needs the path's own marker digest to match.
  marker["files"][1]["sha256"] = std::string(64, '0');
  EXPECT_EQ(paths_of(m, plan_of(m, inst, marker)), std::vector<std::string>{"b"});
  // ... and only applies after the size matched.
  put("a", "XXXX");
  EXPECT_EQ(paths_of(m, plan_of(m, inst, m["game"])), std::vector<std::string>{"a"});
}

// A file without a size is always fetched, even when its content matches. An upper-case digest
// never equals the computed lower-case one, so that file is fetched too.
TEST_F(PlanTest, SizeLessEntriesAndUpperCaseDigestsAlwaysFetch) {
  json no_size = entry("a", "aaa");
  no_size.erase("size");
  json upper = entry("b", "bb");
  std::string s = upper["sha256"];
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["sha256"] = s;
  put("a", "aaa");
  put("b", "bb");
  json m = manifest_with({no_size, upper});
  auto plan = plan_of(m, inst);
  EXPECT_EQ(paths_of(m, plan), (std::vector<std::string>{"a", "b"}));
  // Only the entry with a size adds to total_bytes: 2 bytes.
  EXPECT_EQ(plan.total_bytes, 2u);
}

TEST_F(PlanTest, DeletesOnlyMarkedRegularFilesOutsidePreservedSubtrees) {
  json m = manifest_with({entry("keep", "k")});
  put("keep", "k");
  for (const char* f : {"old", "data/items/i.json", "data/images/items/i.png", "Data/items/x", "dir_now/f"})
    put(f, "x");
  fs::create_directories(inst / "is_dir");
  write_file(tmp / "victim", "v");
  VTEST_SYMLINK_OR_SKIP(tmp / "victim", inst / "escape", false);
  json marker = m["game"];
  // Marker-only entries that stay: gone (missing), is_dir (a directory), preserved item paths,
  // paths leaving inst (../victim, /etc/hostname, the escape link), and the release's own file,
  // however spelled. "Data/items/x" is deleted because preservation is case-sensitive.
  for (const char* p : {"old", "gone", "is_dir", "data/items/i.json", "data\\items\\i.json", "data/images/items/i.png",
                        "Data/items/x", "../victim", "/etc/hostname", "escape", "keep", "./keep"})
    marker["files"].push_back(json::object({{"path", p}, {"sha256", "0"}, {"size", 1}}));
  auto plan = plan_of(m, inst, marker);
  EXPECT_TRUE(plan.to_download.empty());
  EXPECT_EQ(plan.to_delete, (std::vector<std::string>{"old", "Data/items/x"}));
  EXPECT_EQ(plan.total_bytes, 0u);
  // A pending deletion alone makes the installation out of date.
  EXPECT_FALSE(plan.up_to_date());
}

TEST_F(PlanTest, InterruptedUpdateResumesWithWhatIsMissing) {
  json v1 = manifest_with({entry("a", "a1"), entry("b", "b1"), entry("c", "c1"), entry("gone", "g")}, "1.0.0");
  json v2 = manifest_with({entry("a", "a2"), entry("b", "b2"), entry("c", "c2")}, "1.1.0");
  // The apply of v2 stopped after "a": the marker still names v1.
  put("a", "a2");
  put("b", "b1");
  put("c", "c1");
  put("gone", "g");
  auto plan = plan_of(v2, inst, v1["game"]);
  // "a" already holds v2's content and is found so by hashing. "b" and "c" still match v1's marker
  // digests, which differ from v2's, so they are fetched.
  EXPECT_EQ(paths_of(v2, plan), (std::vector<std::string>{"b", "c"}));
  // "gone" is in the v1 marker and not in v2, so it is deleted.
  EXPECT_EQ(plan.to_delete, std::vector<std::string>{"gone"});
}

TEST_F(PlanTest, UnsafeManifestPathFailsWholePlan) {
  write_file(tmp / "outside", "o");
  VTEST_SYMLINK_OR_SKIP(tmp / "outside", inst / "link", false);
  // A safe entry placed first does not help: one unsafe entry fails the whole plan.
  for (const std::string bad : {"/abs", "x/../../y", "   ", "link"}) {
    json m = manifest_with({entry("fine", "f"), entry(bad, "o")});
    EXPECT_EQ(error_kind([&] { plan_of(m, inst); }), ErrorKind::unsafe_path) << bad;
  }
}

// A release whose entries collide, with each other or with the launcher's
// own files, is refused before anything is fetched: parallel downloads would
// write one ".part" together, and the launcher would overwrite (or delete at
// unlock) what it had just installed. The message names both paths.
TEST_F(PlanTest, EntriesThatNameOneFileOrTheLaunchersOwnAreRefused) {
  // WINDOWS picks the expected messages. Letter-case collisions are refused only there, and
  // accepted elsewhere.
  constexpr bool WINDOWS = vtest::kHostPlatform == std::string_view("windows");
  fs::create_directories(inst / "data");
#ifndef _WIN32
  // The Windows gate refuses links inside the installation outright.
  VTEST_SYMLINK_OR_SKIP(inst / "data", inst / "alias", true);
#endif
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string message;  // "" when the release is accepted
  };
  const std::string same = " são o mesmo arquivo)";
  const std::string own = " é um arquivo do próprio lançador, ";
  const std::vector<Case> cases{
      {"one path twice", {"data/x.bin", "data/x.bin"}, "'data/x.bin' e 'data/x.bin'" + same},
      {"a doubled separator", {"data/x.bin", "z", "data//x.bin"}, "'data/x.bin' e 'data//x.bin'" + same},
      {"a dot component", {"./a", "a"}, "'./a' e 'a'" + same},
#ifndef _WIN32
      {"a link to a directory inside", {"data/x.bin", "alias/x.bin"}, "'data/x.bin' e 'alias/x.bin'" + same},
#endif
      {"letter case", {"Data/X.bin", "data/x.BIN"}, WINDOWS ? "'Data/X.bin' e 'data/x.BIN'" + same : ""},
      {"an accented capital", {"data/\xc3\x89t\xc3\xa9.txt", "data/\xc3\xa9t\xc3\xa9.txt"},
       WINDOWS ? "'data/\xc3\x89t\xc3\xa9.txt' e 'data/\xc3\xa9t\xc3\xa9.txt'" + same : ""},
      {"another's temporary", {"data/x.bin", "data/x.bin.part"},
       "'data/x.bin.part' é o arquivo temporário de 'data/x.bin')"},
      {"the temporary listed first", {"a.part", "./a"}, "'a.part' é o arquivo temporário de './a')"},
      {"a temporary in capitals", {"a", "a.PART"}, WINDOWS ? "'a.PART' é o arquivo temporário de 'a')" : ""},
      {"the installed marker", {"a", ".vintaro_installed.json"}, "'.vintaro_installed.json'" + own + "'.vintaro_installed.json')"},
      {"the marker's temporary", {"./.vintaro_installed.json.tmp"},
       "'./.vintaro_installed.json.tmp'" + own + "'.vintaro_installed.json.tmp')"},
      {"the install lock", {".vintaro_install.lock"}, "'.vintaro_install.lock'" + own + "'.vintaro_install.lock')"},
      {"the lock in capitals", {".VINTARO_INSTALL.LOCK"},
       WINDOWS ? "'.VINTARO_INSTALL.LOCK'" + own + "'.vintaro_install.lock')" : ""},
      // Near misses stay accepted.
      {"names that only share a beginning", {"a", "a.part2", "ab", "b.part", "data/.vintaro_install.lock"}, ""},
      {"the launcher's names with more", {".vintaro_installed.json.bak", ".vintaro_install.lock.part"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<json> entries;
    // Each entry's content is its path, so every entry has its own digest.
    for (const auto& p : c.paths) entries.push_back(entry(p, p));
    const json m = manifest_with(entries);
    try {
      const auto plan = plan_of(m, inst);
      EXPECT_EQ(c.message, "") << "accepted";
      EXPECT_EQ(plan.to_download.size(), c.paths.size());
    } catch (const NetError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::bad_manifest) << e.what();
      EXPECT_NE(c.message, "") << e.what();
      // Every refusal shares the "manifest inválido (" prefix followed by the case's message.
      EXPECT_EQ(std::string(e.what()), "manifest inválido (" + c.message) << e.what();
    }
  }
}

TEST(Accept, MalformedManifestIsABadManifest) {
  // Each text has a wrong shape: a non-object game, a non-list files, a non-object entry, a
  // missing or non-text path, a size that is not a non-negative integer, a non-text digest or
  // mode, a non-text version or launch, non-text launch args, or no game.
  const std::vector<std::string> bad = {
      R"({"game": 5})",
      R"({"game": {"files": {"a": 1}}})",
      R"({"game": {"files": [{"sha256": "x", "size": 1}]}})",
      R"({"game": {"files": [{"path": 7}]}})",
      R"({"game": {"files": ["a"]}})",
      R"({"game": {"files": [{"path": "a", "size": "3"}]}})",
      R"({"game": {"files": [{"path": "a", "size": -1}]}})",
      R"({"game": {"files": [{"path": "a", "size": 1.5}]}})",
      R"({"game": {"files": [{"path": "a", "sha256": 12}]}})",
      R"({"game": {"files": [{"path": "a", "mode": 493}]}})",
      R"({"game": {"version": 2}})",
      R"({"game": {"launch": ["x"]}})",
      R"({"game": {"launch_args": "x"}})",
      R"({"game": {"launch_args": ["ok", 3]}})",
      R"({"files": []})",
  };
  for (const auto& text : bad) {
    json m = json::parse(text);
    m["schema"] = 1;  // so that the shape, not the schema, is what fails
    EXPECT_EQ(error_kind([&] { rel::accept(m); }), ErrorKind::bad_manifest) << text;
  }
  // Not an object, no schema, a schema as text, and schema 2 are each refused.
  for (const char* text : {"[1]", R"({"game": {}})", R"({"game": {}, "schema": "1"})", R"({"game": {}, "schema": 2})"})
    EXPECT_EQ(error_kind([&] { rel::accept(json::parse(text)); }), ErrorKind::bad_manifest) << text;
}

TEST(Accept, TypedReleaseKeepsTheGameObjectForTheMarker) {
  // Schema 1.0 counts as 1. The unknown "extra" member and the launcher section must not stop
  // acceptance.
  json m = json::parse(R"({"schema": 1.0, "game": {"version": "2.1.0", "extra": [1], "launch": "bin/g",
      "launch_args": ["-x"], "files": [{"path": "a", "sha256": "ab", "size": 3, "mode": "0755"}, {"path": "b"}]},
      "launcher": {"version": "1.4.0"}})");
  const rel::Release r = rel::accept(m);
  EXPECT_EQ(r.game.version, "2.1.0");
  EXPECT_EQ(r.game.launch, "bin/g");
  EXPECT_EQ(r.game.launch_args, std::vector<std::string>{"-x"});
  EXPECT_EQ(r.game.files,
            (std::vector<rel::FileEntry>{{"a", "ab", 3, "0755"}, {"b", std::nullopt, std::nullopt, std::nullopt}}));
  // The raw game section is kept whole, including "extra", for writing the marker.
  EXPECT_EQ(r.game.raw, m["game"]);
  EXPECT_EQ(r.launcher.version, "1.4.0");
  // Absent members stay absent; an empty game is a release with nothing in it.
  const rel::Release empty = rel::accept(json::parse(R"({"game": {}, "schema": 1})"));
  EXPECT_EQ(empty.game.version, std::nullopt);
  EXPECT_EQ(empty.game.launch, std::nullopt);
  EXPECT_TRUE(empty.game.files.empty());
  // A release with no files is up to date even for a directory that does not exist.
  EXPECT_TRUE(u::compute_plan(empty, fs::temp_directory_path() / "vintaro-absent", std::nullopt).up_to_date());
}

// A digest gives back the text it was made from, whether it is held as
// bytes (64 lower-case hexadecimal digits) or as written, and equals only
// the same text: no case folding, no trimming.
TEST(Accept, DigestsKeepTheirTextExactly) {
  const std::string lower = man::sha256_hex("x");
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The texts include upper case, 63 and 65 digits, empty text, non-hex letters and mixed case.
  // Each must come back exactly and equal only itself.
  const std::vector<std::string> texts = {lower, upper, lower.substr(0, 63), lower + "0", "", "zz",
                                          std::string(64, 'g'), std::string(62, '0') + "0A"};
  for (const auto& t : texts) {
    const rel::Digest d(t);
    EXPECT_TRUE(d.has_value()) << t;
    EXPECT_EQ(d.text(), t);
    EXPECT_EQ(d.optional(), t);
    for (const auto& other : texts) {
      EXPECT_EQ(d == rel::Digest(other), t == other) << t << " / " << other;
      EXPECT_EQ(d.is(other), t == other) << t << " / " << other;
    }
  }
  EXPECT_FALSE(rel::Digest().has_value());
  EXPECT_EQ(rel::Digest().optional(), std::nullopt);
  // An absent digest differs from an empty one, and an absent digest is never any text.
  EXPECT_NE(rel::Digest(), rel::Digest(""));
  EXPECT_FALSE(rel::Digest().is(""));
}

// What accepting a manifest's text gives, as comparable text: the release's
// values and its marker text (LF and CR LF), or the failure's kind and message.
std::string outcome_of_text(const std::function<rel::Release()>& accept) {
  try {
    const rel::Release r = accept();
    // Every field goes into one text, with "-" for an absent value, so a single comparison checks
    // them all.
    std::string out = "version=" + r.game.version.value_or("-") + " launch=" + r.game.launch.value_or("-") + " args=";
    for (const auto& a : r.game.launch_args) out += a + ",";
    for (const auto& f : r.game.files)
      out += "\nfile " + f.path + " " + f.sha256.value_or("-") + " " + (f.size ? std::to_string(*f.size) : "-") + " " +
             f.mode.value_or("-");
    out += "\nlauncher " + r.launcher.version.value_or("-") + " " + r.launcher.min_supported.value_or("-");
    // Both marker line-end styles are included, so a difference in the rebuilt marker also shows
    // up.
    out += "\n" + u::marker_text(r.game, false) + u::marker_text(r.game, true);
    return out;
  } catch (const NetError& e) {
    // A failure is reduced to its kind number and message, which must match between the two
    // readers as well.
    return "NetError " + std::to_string(static_cast<int>(e.kind())) + " " + e.what();
  }
}

TEST(Accept, TextReaderAgreesWithTheDocumentReader) {
  const std::string sha(64, 'a');
  // The cases cover the publisher's shape, entries the fast writer cannot rebuild, repeated
  // members, failures in order, and texts that are invalid JSON or not UTF-8. Each must give the
  // same outcome through accept_text as through parse_text and accept.
  const std::vector<std::string> cases = {
      // The publisher's own shape, and the marker rebuilt from the entries.
      R"({"schema": 1, "generated_at": "now", "game": {"version": "1.0.0", "channel": "dev", "platform": "linux",
          "launch": "bin/g", "launch_args": ["-x", "é"], "files": [
          {"path": "a b/ç\"\\\t\u0001.dat", "sha256": ")" + sha + R"(", "size": 3, "mode": "0755"},
          {"path": "c", "sha256": ")" + sha + R"(", "size": 18446744073709551615}]},
          "launcher": {"version": "1.4.0", "min_supported": "1.0.0", "download": {"linux": "x"}}, "min_protocol_version": 1})",
      R"({"schema": 1, "game": {"files": []}})",
      R"({"schema": 1, "game": {"version": "1", "files": [], "after": {"files": [1]}}})",
      R"({"schema": 1, "game": {}})",
      R"({"schema": 1.0, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}]}})",
      // Entries the writer cannot rebuild: the section is kept as parsed.
      R"({"schema": 1, "game": {"files": [{"sha256": "x", "path": "a", "size": 1}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a"}, {"path": "b", "sha256": "x", "size": 1, "extra": [{}]}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": -0}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1, "size": 2}]}})",
      // Repeated members: the last value counts, in the first place.
      R"({"schema": 2, "game": {"files": [{"path": 1}]}, "schema": 1, "game": {"files": 3, "files": [{"path": "z"}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a"}]}, "game": {"version": "2"}})",
      R"({"schema": 1, "game": {"files": [{"path": 5, "path": "p", "sha256": 1, "sha256": "s"}], "version": 3, "version": "v"}})",
      // Failures, in the order the document reader finds them.
      R"({"schema": 1, "game": {"files": [{"path": "a"}, "junk", {"path": 2}]}})",
      R"({"schema": 1, "game": {"files": [[{"path": "a"}], {"path": "b"}]}})",
      R"({"schema": 1, "game": {"version": 2, "files": [{"path": 1}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "size": "3"}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "size": -1}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "size": 1.5}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": {"x": 1}}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "mode": 493}]}})",
      R"({"schema": 1, "game": {"files": {"a": 1}}})",
      R"({"schema": 1, "game": 5})",
      R"({"schema": "1", "game": {}})",
      R"({"game": {}})",
      R"([{"schema": 1, "game": {}}])",
      R"({"schema": 1, "game": {"files": [{"path": "a", "size": 1e400}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a"}]}} x)",
      R"({"schema": 1, "game": {"files": [{"path": "a\ud800"}]}})",
      "\xEF\xBB\xBF{\"schema\": 1, \"game\": {}}",
      "{\"schema\": 1, \"game\": {\"version\": \"\xC3\"}}",
      "",
      // The publisher's list read directly, the rest by the parser; every
      // other form of it, and anything odd around it, the parser's way.
      "{\"schema\":1,\"game\":{\"files\":[{\"path\":\"a\",\"sha256\":\"x\",\"size\":0},\r\n\t{ \"path\" : \"b\" , "
      "\"sha256\" : \"" + sha + "\" , \"size\" : 7 , \"mode\" : \"0755\" } ] , \"version\":\"2\"},\"launcher\":{\"version\":\"1\"}}",
      R"({"schema": 1, "game": {"files": [ ]}})",
      R"({"schema": 1, "x": {"game": {"files": [1]}}, "note": "\"game\": {\"files\": [", "game": {"files": [{"path": "a", "sha256": "x", "size": 1}]}})",
      R"({"schema": 1, "game": {"files": [{"p\u0061th": "a", "sha256": "x", "size": 1}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a\\b\u00e7", "sha256": "x\/y", "size": 1, "mode": "\u0030755"}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}], "fil\u0065s": [{"path": "b", "sha256": "y", "size": 2}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}], "files": [{"path": "b", "sha256": "y", "size": 2}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}]}, "g\u0061me": {"files": []}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}]}, "game": {"files": [{"path": "b", "sha256": "y", "size": 2}]}})",
      R"({"schema": 1, "game": {"version": "1"}, "game": {"files": [{"path": "b", "sha256": "y", "size": 2}]}})",
      R"({"schema": 1, "game": [], "game": {"files": [{"path": "b", "sha256": "y", "size": 2}]}})",
      R"({"schema": 1, "game": {"files": 1, "files": [{"path": "b", "sha256": "y", "size": 2}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1, "mode": "0755", "mode": "0644"}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "mode": "0755", "size": 1}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1},]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 01}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1.0}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1e2}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 18446744073709551616}]}})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}]}, })",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}]} "x": 1})",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}])",
      R"({"schema": 1, "game": {"files": [{"path": "a", "sha256": "x", "size": 1})",
      R"({"schema": 2, "game": {"files": [{"path": "a", "sha256": "x", "size": 1}]}})",
      R"({"schema": 1, "game": {"launch": 3, "files": [{"path": "a", "sha256": "x", "size": 1}]}})",
      "{\"schema\": 1, \"game\": {\"files\": [{\"path\": \"a\tb\", \"sha256\": \"x\", \"size\": 1}]}}",
      "{\"schema\": 1, \"game\": {\"files\": [{\"path\": \"\xC3\xA7\xE2\x82\xAC\", \"sha256\": \"x\", \"size\": 1}]}}",
      "{\"schema\": 1, \"game\": {\"files\": [{\"path\": \"\xC3\", \"sha256\": \"x\", \"size\": 1}]}}",
  };
  for (const auto& text : cases) {
    const std::string by_document = outcome_of_text([&] {
      json m;
      try {
        m = man::parse_text(text);
      } catch (const std::exception& e) {
        // A parse failure in the document path is turned into the same bad_manifest error the text
        // reader gives for invalid JSON.
        throw NetError(ErrorKind::bad_manifest, std::string("manifest inválido (não-JSON): ") + e.what());
      }
      return rel::accept(m);
    });
    EXPECT_EQ(outcome_of_text([&] { return rel::accept_text(text); }), by_document) << text;
  }
  // The publisher's shape is the one read without keeping the entries twice.
  EXPECT_TRUE(rel::accept_text(cases[0]).game.files_elided);
  // Entry 5 lists "sha256" before "path", a shape the fast path does not take, so its entries are
  // kept as parsed.
  EXPECT_FALSE(rel::accept_text(cases[5]).game.files_elided);
}

TEST_F(PlanTest, DeletionsOnlyApplyWithoutProgressAndWritesMarker) {
  json m = manifest_with({entry("keep", "k")});
  put("keep", "k");
  put("old", "o");
  json marker = m["game"];
  marker["files"].push_back(json::object({{"path", "old"}, {"sha256", "0"}, {"size", 1}}));
  marker["files"].push_back(json::object({{"path", "vanished"}, {"sha256", "0"}, {"size", 1}}));
  auto plan = plan_of(m, inst, marker);
  ASSERT_EQ(plan.to_delete, std::vector<std::string>{"old"});
  // Extra deletions are added by hand: a file already gone, a path leading out of inst, and the
  // release's own file spelled with "./". None of them may fail the apply or delete something.
  plan.to_delete.push_back("vanished");  // removed meanwhile: no failure
  plan.to_delete.push_back("../../etc/hostname");
  plan.to_delete.push_back("./keep");  // the release's own file, spelled otherwise
  vintaro_launcher::release::Source src;
  src.install_dir = inst;
  src.platform = "linux";
  int calls = 0;
  // With nothing to download, the progress callback is never called.
  u::apply_plan(src, rel::accept(m), plan, [&](std::uint64_t, std::uint64_t, const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(inst / "old"));
  EXPECT_TRUE(fs::exists(inst / "keep"));
  // After the deletions the marker is written as the game section with the host's line ends.
  EXPECT_EQ(vtest::read_file(u::installed_path(inst)), man::dump_text(m["game"], vtest::kHostPlatform == std::string("windows")));
  EXPECT_FALSE(fs::exists(inst / ".vintaro_installed.json.tmp"));
  // The plan computed after applying is up to date.
  EXPECT_TRUE(u::compute_plan(rel::accept(m), inst, u::load_installed(inst)).up_to_date());
}

// apply_plan passes every path through its own gate, whatever plan it is
// given: an entry that escapes, and a link that appeared after the plan was
// made, are refused before anything is fetched or written. (The server
// address leads nowhere: a download that started would fail another way.)
TEST_F(PlanTest, ApplyRefusesUnsafePathsOfThePlanItself) {
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  vintaro_launcher::release::Source src;
  // Port 9 on the loopback address leads nowhere.
  src.base_url = "http://127.0.0.1:9";
  src.channel = "dev";
  src.platform = "linux";
  src.install_dir = inst;
  struct Case {
    const char* what;
    std::function<u::UpdatePlan(const json&)> plan;
    bool makes_link = false;
    bool escapes = false;  // the entry the plan names escapes in the release applied
  };
  const Case cases[] = {
      {"an escaping entry named by the plan", [&](const json& m) { return plan_of(m, inst); }, false, true},
      {"a link that appears between plan and apply",
       [&](const json& m) {
         auto plan = plan_of(m, inst);
         // make_symlink returns an empty text on success and the reason otherwise. The link turns
         // "sub" into a way out after the plan was computed.
         if (const std::string why = vtest::make_symlink(outside, inst / "sub", true); !why.empty())
           throw std::runtime_error("symbolic links unavailable: " + why);
         return plan;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(inst);
    fs::create_directories(inst);
    // A probe link checks whether links can be made at all, so the link case is skipped instead of
    // failing.
    if (c.makes_link) {
      // Where this system makes no symbolic links, the case cannot be set up.
      const std::string why = vtest::make_symlink(outside, tmp / "link-probe", true);
      if (!why.empty()) {
        std::cout << "[  SKIPPED ] " << c.what << ": symbolic links unavailable: " << why << "\n";
        continue;
      }
      fs::remove(tmp / "link-probe");
    }
    const json m = manifest_with({entry("sub/x", "x")});
    const u::UpdatePlan plan = c.plan(m);
    rel::Release r = rel::accept(m);
    // The plan was made for a safe path, and then the release applied is given an escaping one.
    if (c.escapes) r.game.files[0].path = "../outside/x";
    EXPECT_EQ(error_kind([&] { u::apply_plan(src, r, plan); }), ErrorKind::unsafe_path);
    // Nothing is written outside, and no marker is left claiming an install.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(u::installed_path(inst)));
  }
}

TEST_F(PlanTest, UninstallRemovesListedFilesAndEmptyDirectoriesOnly) {
  json m = manifest_with({entry("vintaro", "g"), entry("data/a/b.txt", "b"), entry("lib/x.so", "x")});
  put("vintaro", "g");
  put("data/a/b.txt", "b");
  put("lib/x.so", "x");
  put("saves/slot1.sav", "player");
  write_file(tmp / "outside" / "keepme", "k");
  VTEST_SYMLINK_OR_SKIP(tmp / "outside", inst / "linked", true);
  json marker = m["game"];
  // A marker entry pointing outside through ".." must not be removed.
  marker["files"].push_back(json::object({{"path", "../outside/keepme"}}));
  // The marker is written directly, bypassing the release machinery.
  man::dump(marker, u::installed_path(inst));

  u::uninstall_game(inst);
  // Listed files go, along with the directories they leave empty ("data/a", "data", "lib"), and
  // the marker itself.
  EXPECT_FALSE(fs::exists(inst / "vintaro"));
  EXPECT_FALSE(fs::exists(inst / "data"));
  EXPECT_FALSE(fs::exists(inst / "lib"));
  EXPECT_FALSE(fs::exists(u::installed_path(inst)));
  EXPECT_TRUE(fs::exists(inst / "saves" / "slot1.sav"));
  // The link stays, and the uninstall does not follow it into its target.
  EXPECT_TRUE(fs::is_symlink(inst / "linked"));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "keepme"));

  // Nothing left but an empty tree and a lock file nobody holds (an update
  // that ended without letting go): the install directory goes too.
  fs::remove_all(inst / "saves");
  fs::remove(inst / "linked");
  write_file(u::install_lock_path(inst), "");
  u::uninstall_game(inst);
  EXPECT_FALSE(fs::exists(inst));
  // Uninstalling again, with the directory gone, does nothing and throws nothing.
  EXPECT_NO_THROW(u::uninstall_game(inst));
}

TEST_F(PlanTest, UninstallWithUnreadableMarkerKeepsGameFiles) {
  put("vintaro", "g");
  write_file(u::installed_path(inst), "{broken");
  u::uninstall_game(inst);
  // With an unreadable marker no listed files are known, so the game file stays and only the
  // marker goes.
  EXPECT_TRUE(fs::exists(inst / "vintaro"));
  EXPECT_FALSE(fs::exists(u::installed_path(inst)));
}

TEST_F(PlanTest, LaunchCommand) {
  json m = manifest_with({});
  const fs::path canon = fs::canonical(inst);
  // The default launch "vintaro" resolves under the canonical install directory, and arguments
  // follow in order.
  EXPECT_EQ(u::launch_cmd(rel::accept(m), inst), std::vector<std::string>{(canon / "vintaro").string()});
  m["game"]["launch_args"] = json({"--lang", "pt BR"});
  m["game"]["launch"] = "bin/game";
  EXPECT_EQ(u::launch_cmd(rel::accept(m), inst),
            (std::vector<std::string>{(canon / "bin" / "game").string(), "--lang", "pt BR"}));
  m["game"].erase("launch_args");
  // Without launch_args, only the program is launched.
  EXPECT_EQ(u::launch_cmd(rel::accept(m), inst).size(), 1u);
  m["game"]["launch"] = "../elsewhere";
  // A launch path leaving the installation is refused as unsafe.
  EXPECT_EQ(error_kind([&] { u::launch_cmd(rel::accept(m), inst); }), ErrorKind::unsafe_path);
  m["game"].erase("launch");
  // A release without launch cannot be started and is refused as a bad manifest.
  EXPECT_EQ(error_kind([&] { u::launch_cmd(rel::accept(m), inst); }), ErrorKind::bad_manifest);
}

// The game starts from an install directory and under a name that no ANSI
// code page holds, through the launch command and the start the window uses:
// the program runs in the install directory with its arguments intact.
TEST(LaunchCommand, StartsTheGameUnderNamesOutsideTheAnsiCodePage) {
  TempDir d;
  const fs::path inst = d.path() / platform::path_from_utf8("Jogo Ωμέγα 日本");
  const std::string made = "começou Ωμέγα 日本";
  json m = manifest_with({});
#ifdef _WIN32
  // cmd.exe copied under the game's name stands in for a console game.
  m["game"]["launch"] = "bin/ゲーム.exe";
  m["game"]["launch_args"] = json({"/c", "mkdir", made});
  fs::create_directories(inst / "bin");
  fs::copy_file(platform::path_from_utf8(platform::system_program("cmd.exe")), inst / u8"bin" / u8"ゲーム.exe");
#else
  m["game"]["launch"] = "bin/ゲーム";
  m["game"]["launch_args"] = json({made});
  write_file(inst / "bin" / "ゲーム", "#!/bin/sh\nexec mkdir \"$1\"\n");
  fs::permissions(inst / "bin" / "ゲーム", fs::perms::owner_all);
#endif
  const auto argv = u::launch_cmd(rel::accept(m), inst);
  // The command is the program followed by each argument, one element each.
  ASSERT_EQ(argv.size(), m["game"]["launch_args"].size() + 1);
  // substr(4) drops "bin/" from the launch path, so the program must sit under bin in the
  // canonical install directory.
  EXPECT_TRUE(platform::path_from_utf8(argv[0]) ==
              fs::canonical(inst) / "bin" / platform::path_from_utf8(m["game"]["launch"].get<std::string>().substr(4)))
      << argv[0];
  // The child starts in the install directory with the platform's environment. It is given up to
  // 600 × 50 ms, 30 seconds, to finish.
  auto child = vintaro_launcher::proc::spawn(argv, inst, platform::environment());
  for (int i = 0; i < 600 && child->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(child->running());
  // The directory is made by a relative name, so finding it inside inst shows the program ran
  // there and received the argument intact.
  EXPECT_TRUE(fs::is_directory(inst / platform::path_from_utf8(made)));
}

TEST(ApplyModes, ExecuteBitsOnlyForMode0755OffWindows) {
  struct Case {
    std::optional<std::string> mode;
    bool windows_host;
    bool wanted;
  };
  // Only the exact text "0755" on a host other than Windows asks for execute bits; "755", "0644"
  // and no mode do not.
  const Case cases[] = {
      {"0755", false, true}, {"0755", true, false}, {"0644", false, false},
      {"755", false, false}, {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const rel::FileEntry e{"bin/game", std::nullopt, std::nullopt, c.mode};
    EXPECT_EQ(u::detail::wants_exec_bits(e, c.windows_host), c.wanted)
        << c.mode.value_or("(none)") << " windows=" << c.windows_host;
  }
}
