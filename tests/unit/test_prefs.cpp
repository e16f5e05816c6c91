/*
 * Checks the launcher's preference module against a scratch home folder. It covers reading and
 * rewriting the launcher's JSON file, choosing a language from that file, then the game's TOML
 * settings, then the environment, and parsing the game's lang line. Each test writes files with
 * the vtest helpers, calls a prefs function, then compares the result or the file's exact bytes.
 * Steps within a test depend on order, because each call sees the files the step before left
 * behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/test_support.hpp"
#include "vintaro_launcher/launcher/prefs.hpp"

namespace prefs = vintaro_launcher::prefs;
namespace fs = std::filesystem;

namespace {

// gtest builds a new fixture for each TEST_F, so every test gets its own IsolatedHome and no
// stored file carries over between tests.
class PrefsTest : public ::testing::Test {
 protected:
  // The exact file the tests expect prefs to read and rewrite; several tests compare its bytes
  // after set_lang.
  fs::path prefs_file() const { return home.config_dir() / "launcher_prefs.json"; }
  // The game keeps its own settings under the per-user data folder.
#ifdef _WIN32
  static constexpr const char* kGameDataVar = "APPDATA";
  // Where get_game_lang is expected to look while kGameDataVar is left alone; the last test points
  // that variable elsewhere.
  fs::path game_file() const { return home.home() / "AppData" / "Roaming" / "Game" / "prefs.toml"; }
#else
  static constexpr const char* kGameDataVar = "XDG_DATA_HOME";
  fs::path game_file() const { return home.home() / ".local/share/Game/prefs.toml"; }
#endif
  vtest::IsolatedHome home;
};

TEST_F(PrefsTest, NothingStoredGivesDefaultAndCreatesOnlyTheDirectory) {
  // With no file stored, get_lang gives "pt-BR" and creates the config folder but writes no file;
  // compare console_lang, which creates nothing.
  EXPECT_EQ(prefs::get_lang(), "pt-BR");
  EXPECT_TRUE(fs::is_directory(home.config_dir()));
  EXPECT_FALSE(fs::exists(prefs_file()));
  EXPECT_EQ(prefs::get_game_lang(), "");
}

TEST_F(PrefsTest, SetLangKeepsOtherMembersInPlaceAndLayout) {
  // Compact input with lang in the middle and a non-ASCII value: set_lang must replace only that
  // value, keep member order, reindent with two spaces and write "João" as raw UTF-8.
  vtest::write_file(prefs_file(), R"({"window": {"x": 1}, "lang": "es", "nome": "João", "list": []})");
  prefs::set_lang("en");
  EXPECT_EQ(vtest::read_file(prefs_file()),
            "{\n  \"window\": {\n    \"x\": 1\n  },\n  \"lang\": \"en\",\n  \"nome\": \"João\",\n  \"list\": []\n}");
  EXPECT_EQ(prefs::get_lang(), "en");
}

TEST_F(PrefsTest, BrokenOrForeignFilesReadAsEmpty) {
  // Empty text, a syntax error, and a top-level array, string or number all count as an empty
  // object rather than an error.
  for (const std::string& content : {std::string(""), std::string("{not json"), std::string("[\"en\"]"),
                                     std::string("\"en\""), std::string("42")}) {
    SCOPED_TRACE(content);
    vtest::write_file(prefs_file(), content);
    EXPECT_EQ(prefs::load(), nlohmann::ordered_json::object());
    EXPECT_EQ(prefs::get_lang(), "pt-BR");
    prefs::set_lang("en");
    // Since nothing was worth keeping, the rewritten file holds lang alone.
    EXPECT_EQ(vtest::read_file(prefs_file()), "{\n  \"lang\": \"en\"\n}");
  }
}

TEST_F(PrefsTest, UnknownStoredLanguageFallsBackToTheGame) {
  // "fr" is not a language the launcher accepts, so it counts as unset: the default applies until
  // the game's file names "es"; a non-string lang falls back the same way.
  vtest::write_file(prefs_file(), R"({"lang": "fr"})");
  EXPECT_EQ(prefs::get_lang(), "pt-BR");
  vtest::write_file(game_file(), "lang = \"es\"\n");
  EXPECT_EQ(prefs::get_lang(), "es");
  vtest::write_file(prefs_file(), R"({"lang": 3})");
  EXPECT_EQ(prefs::get_lang(), "es");
}

TEST_F(PrefsTest, UnreadableOrUnwritablePreferencesNeverFail) {
  // load throws on a directory, while get_lang and set_lang catch that, giving the default and
  // writing nothing.
  fs::create_directories(prefs_file());  // a directory where the file should be
  EXPECT_THROW(prefs::load(), std::exception);
  EXPECT_EQ(prefs::get_lang(), "pt-BR");
  EXPECT_NO_THROW(prefs::set_lang("en"));
  fs::remove(prefs_file());

  // A file past the cap is unreadable too, and set_lang leaves it alone.
  const std::string huge = R"({"lang": "en"})" + std::string(prefs::PREFS_MAX_BYTES, ' ');
  // The content is PREFS_MAX_BYTES plus the 14 bytes of the JSON text, so it is over the cap.
  vtest::write_file(prefs_file(), huge);
  EXPECT_THROW(prefs::load(), std::exception);
  EXPECT_EQ(prefs::get_lang(), "pt-BR");
  EXPECT_NO_THROW(prefs::set_lang("es"));
  // An unchanged size shows set_lang did not replace a file it could not read.
  EXPECT_EQ(fs::file_size(prefs_file()), huge.size());
}

// The language of the headless modes' texts: the launcher's own preference,
// else the environment, else Brazilian Portuguese.
TEST(ConsoleLanguage, FromTheEnvironment) {
  // env_lang takes a lookup callback, so each case supplies its own environment without touching
  // the process's real one.
  struct Case {
    std::map<std::string, std::string> env;
    const char* lang;
  };
  // Order is LC_ALL, then LC_MESSAGES, then LANG, with LANGUAGE's colon list searched first for a
  // supported entry ("fr:es:en" gives "es"); an empty LC_ALL counts as unset, but "C" or "POSIX"
  // stop the search with "".
  const Case cases[] = {
      {{}, ""},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "es_MX@euro"}}, "es"},
      {{{"LANG", "pt_PT.UTF-8"}}, "pt-BR"},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LANG", "fr_FR.UTF-8"}}, ""},
      {{{"LANGUAGE", "fr:es:en"}, {"LANG", "en_US"}}, "es"},
      {{{"LANGUAGE", "fr"}, {"LANG", "en_US"}}, "en"},
      {{{"LC_ALL", "es_ES"}, {"LC_MESSAGES", "en_US"}, {"LANG", "pt_BR"}}, "es"},
      {{{"LC_MESSAGES", "en_GB"}, {"LANG", "es_ES"}}, "en"},
      {{{"LC_ALL", ""}, {"LANG", "es_ES"}}, "es"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "es_ES"}}, ""},
  };
  for (const auto& c : cases) {
    // Absent names give nullopt, which the code treats differently from a variable set to "".
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(prefs::env_lang(lookup), c.lang) << ::testing::PrintToString(c.env);
  }
}

TEST_F(PrefsTest, ConsoleLanguageIsThePreferenceElseTheEnvironment) {
  vtest::ScopedEnv env;
  // Clearing the other locale variables leaves LANG as the only one that decides.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.set(var, std::nullopt);
  env.set("LANG", "C.UTF-8");
  EXPECT_EQ(prefs::console_lang(), "pt-BR");
  // console_lang reads preferences without creating the config folder.
  EXPECT_FALSE(fs::exists(home.config_dir())) << "asking creates nothing";
  env.set("LANG", "en_US.UTF-8");
  EXPECT_EQ(prefs::console_lang(), "en");
  vtest::write_file(prefs_file(), R"({"lang": "es"})");
  EXPECT_EQ(prefs::console_lang(), "es");
  vtest::write_file(prefs_file(), R"({"lang": "fr"})");
  // An unsupported stored language falls through to the environment, not to the default.
  EXPECT_EQ(prefs::console_lang(), "en");
}

TEST(GameLanguage, FirstLangLineAtTheStartOfALine) {
  struct Case {
    std::string text;
    std::optional<std::string> found;
  };
  // The key must start at column 0 and be exactly lowercase "lang", and the value must be a
  // non-empty double-quoted string; whitespace around '=', newlines and U+00A0 included, is
  // skipped. The first line that parses wins, later ones are ignored, and malformed earlier ones
  // are passed over.
  const std::vector<Case> cases{
      {"lang = \"en\"\n", "en"},
      {"lang=\"es\"", "es"},
      {"[ui]\nvolume = 3\nlang\n=\n\"pt-BR\"\n", "pt-BR"},
      {"  lang = \"en\"\n", std::nullopt},
      {"lang = 'en'\n", std::nullopt},
      {"Lang = \"en\"\n", std::nullopt},
      {"language = \"en\"\n", std::nullopt},
      {"lang = \"\"\n", std::nullopt},
      {"lang = \"fr\"\nlang = \"es\"\n", "fr"},
      {"lang = 'x'\nlang = \"es\"\n", "es"},
      {"x = 1\r\nlang = \"en\"\r\n", "en"},
      {"lang =\xc2\xa0\"en\"", "en"},
      {"lang = \"e\nn\"", "e\nn"},
      {"lang = \"en", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prefs::find_lang_line(c.text), c.found) << c.text;
}

TEST_F(PrefsTest, GameLanguageFromTheGamesFile) {
  struct Case {
    std::string text;
    std::string lang;
  };
  // get_game_lang is stricter than find_lang_line: only the first lang line counts, so "fr" before
  // "es" gives "", "EN" is rejected for its case, and a stray 0xff byte or a file past the cap
  // gives "".
  for (const auto& c : std::vector<Case>{{"lang = \"en\"\n", "en"},
                                         {"lang = \"fr\"\nlang = \"es\"\n", ""},
                                         {"lang = \"EN\"\n", ""},
                                         {"lang = \"es\"\xff\n", ""},
                                         // past the cap: read as absent
                                         {"lang = \"en\"\n" + std::string(prefs::PREFS_MAX_BYTES, '#'), ""}}) {
    vtest::write_file(game_file(), c.text);
    EXPECT_EQ(prefs::get_game_lang(), c.lang) << c.text;
  }
  // Once the data variable is redirected, the file under the home folder is no longer read.
  vtest::ScopedEnv env(kGameDataVar, (home.home() / "elsewhere").string());
  EXPECT_EQ(prefs::get_game_lang(), "");
  vtest::write_file(home.home() / "elsewhere/Game/prefs.toml", "lang = \"es\"");
  EXPECT_EQ(prefs::get_game_lang(), "es");
}

}  // namespace
