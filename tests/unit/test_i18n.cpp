/*
 * Checks the translation catalogue, per-language number and size formatting, and the download
 * speed estimate. The catalogue test walks every entry of i18n::STRINGS(), requiring non-empty
 * text in all three languages and the same placeholders in each. The lookup test goes through
 * i18n::tr, which falls back to the pt-BR text for unknown or empty languages and echoes unknown
 * keys. The speed test feeds speed::Estimate cumulative byte counts at quarter-second steps, then
 * checks its text helpers one by one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/launcher/speed.hpp"

namespace i18n = vintaro_launcher::i18n;
namespace speed = vintaro_launcher::speed;

namespace {

// The placeholder names of a text, in order.
std::vector<std::string> placeholders(const std::string& text) {
  // Takes the text from each '{' up to the next '}' after it, so "{pct}%" gives {"pct"}; with no
  // closing brace, find returns npos and substr clips the name to the end of the text.
  std::vector<std::string> out;
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1))
    out.push_back(text.substr(at + 1, text.find('}', at) - at - 1));
  return out;
}

}  // namespace

TEST(Catalogue, HoldsEveryKeyInEveryLanguage) {
  const auto& table = i18n::STRINGS();
  // The window's 40 keys come first, in their order; the keys of the
  // download details and the headless modes follow.
  ASSERT_GE(table.size(), 40u);
  // Pinning the first key and the fortieth key fixes where the window's block of keys starts and
  // ends.
  EXPECT_STREQ(table.front().key, "ready");
  EXPECT_STREQ(table[39].key, "lang_es");
  std::set<std::string> keys;
  // The index, not only the entry, is needed because the brace count below applies only to the
  // first 40 keys.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = table[i];
    keys.insert(e.key);
    for (const char* text : {e.pt_br, e.en, e.es}) {
      // A null or empty text fails at once for that key, before the other checks read it.
      ASSERT_TRUE(text && *text) << e.key;
      const std::string t = text;
      const bool has_newline = t.find('\n') != std::string::npos;
      // Exactly one key may span lines; a newline in any other text, or no newline in that key,
      // fails.
      EXPECT_EQ(has_newline, std::string(e.key) == "uninstall_launcher_confirm") << e.key;
      if (i < 40) {
        std::size_t braces = 0;
        for (char c : t) braces += (c == '{');
        // Within the window's keys, only "downloading" and "dev_clients" hold a placeholder, and
        // exactly one each.
        EXPECT_EQ(braces, std::string(e.key) == "downloading" || std::string(e.key) == "dev_clients" ? 1u : 0u);
      }
      // Every language fills the same placeholders.
      auto names = placeholders(t), pt_names = placeholders(e.pt_br);
      // Sorting both lists compares the placeholder names with their counts but not their order,
      // since a translation may place them elsewhere in the sentence.
      std::sort(names.begin(), names.end());
      std::sort(pt_names.begin(), pt_names.end());
      EXPECT_EQ(names, pt_names) << e.key;
    }
  }
  // A set as large as the table means no key appears twice.
  EXPECT_EQ(keys.size(), table.size());
}

TEST(Catalogue, LooksUpWithFallbacksAndPlaceholders) {
  struct Case {
    std::string key, lang, expected;
    std::vector<i18n::Arg> args;
  };
  // "fr" and "" get the pt-BR text, an unused argument is ignored, an unknown key comes back as
  // itself, a missing argument leaves "{pct}" as written, and "n" is filled from an integer.
  const std::vector<Case> cases{
      {"ready", "fr", "Pronto para jogar.", {}},
      {"ready", "", "Pronto para jogar.", {}},
      {"ready", "en", "Ready to play.", {{"pct", "1"}}},
      {"no_such_key", "es", "no_such_key", {}},
      {"downloading", "en", "Downloading update... 42.50%", {{"pct", "42.50"}}},
      {"downloading", "pt-BR", "Baixando atualização... 33,33%", {{"pct", "33,33"}}},
      {"downloading", "en", "Downloading update... {pct}%", {}},
      {"dev_clients", "es",
       "DEV: 3 cliente(s) abierto(s). Ingresa con una CUENTA DIFERENTE en cada uno; haz clic en Jugar para abrir más.",
       {{"n", 3}}},
      {"starting", "es", "Iniciando...", {}},
      {"install", "es", "Instalar", {}},
      {"lang_en", "pt-BR", "English", {}},
      {"uninstall_launcher_confirm", "en",
       "Remove the Vintaro launcher from this computer?\nYour data/settings are kept.", {}},
      {"uninstall_game_confirm", "es", "¿Eliminar el juego instalado de esta computadora?", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::tr(c.key, c.lang, c.args), c.expected) << c.key << "/" << c.lang;
}

// Numbers and sizes as each language writes them.
TEST(NumberFormats, PerLanguage) {
  struct Case {
    double value;
    int decimals;
    const char *pt, *en, *es;
  };
  // 1.25 and 0.05 round up at one decimal, and 999.96 carries to 1000.0, which gains a group
  // separator. In these cases "es" leaves four-digit numbers ungrouped and groups five or more
  // digits with a no-break space.
  const Case numbers[] = {
      {0, 0, "0", "0", "0"},
      {1.25, 1, "1,3", "1.3", "1,3"},
      {0.05, 1, "0,1", "0.1", "0,1"},
      {999.96, 1, "1.000,0", "1,000.0", "1000,0"},
      {1500, 0, "1.500", "1,500", "1500"},
      {12500, 0, "12.500", "12,500", "12\u00a0500"},
      {1234567.891, 2, "1.234.567,89", "1,234,567.89", "1\u00a0234\u00a0567,89"},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(i18n::format_number(c.value, c.decimals, "pt-BR"), c.pt) << c.value;
    EXPECT_EQ(i18n::format_number(c.value, c.decimals, "en"), c.en) << c.value;
    EXPECT_EQ(i18n::format_number(c.value, c.decimals, "es"), c.es) << c.value;
  }
  struct Size {
    std::uint64_t bytes;
    bool from_mb;
    const char *pt, *en;
  };
  // Units step by 1000, so 1000 bytes is 1.0 kB and 999960 rounds up to 1.0 MB. 210 MB and 1500 GB
  // carry no decimal. With from_mb the unit stays MB with one decimal, so 400000 gives 0.4 MB and
  // 0 gives 0.0 MB rather than 0 B.
  const Size sizes[] = {
      {0, false, "0 B", "0 B"},
      {999, false, "999 B", "999 B"},
      {1000, false, "1,0 kB", "1.0 kB"},
      {999960, false, "1,0 MB", "1.0 MB"},
      {12300000, false, "12,3 MB", "12.3 MB"},
      {209715200, false, "210 MB", "210 MB"},
      {1200000000, false, "1,2 GB", "1.2 GB"},
      {1500000000000, false, "1.500 GB", "1,500 GB"},
      {400000, true, "0,4 MB", "0.4 MB"},
      {0, true, "0,0 MB", "0.0 MB"},
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(i18n::format_size(c.bytes, "pt-BR", c.from_mb), c.pt) << c.bytes;
    EXPECT_EQ(i18n::format_size(c.bytes, "en", c.from_mb), c.en) << c.bytes;
  }
}

// The speed is an average over the first seconds, then smoothed so that a
// burst moves it little; the time left is said in steps that do not flicker.
TEST(Speed, SmoothedAndSaidWithoutFlicker) {
  speed::Estimate est;
  // Each sample adds 250000 bytes per 0.25 s, which is 1 MB/s; after samples at 0 to 0.75 s less
  // than a second has passed, so no rate is known yet.
  for (int i = 0; i <= 3; ++i) est.add(static_cast<std::uint64_t>(i) * 250000, i * 0.25);  // 1 MB/s
  EXPECT_FALSE(est.rate()) << "not known before a second";
  for (int i = 4; i <= 40; ++i) est.add(static_cast<std::uint64_t>(i) * 250000, i * 0.25);
  ASSERT_TRUE(est.rate());
  EXPECT_NEAR(*est.rate(), 1e6, 1.0);
  // At 1 MB/s with 10 MB of 12 MB done, 2 MB remain, which is 2 s.
  EXPECT_NEAR(*est.seconds_left(10000000, 12000000), 2.0, 0.01);
  // 2.5 MB in a quarter second is 10 MB/s.
  est.add(10000000 + 2500000, 10.25);  // ten times as fast for a quarter second
  EXPECT_LT(*est.rate(), 1.5e6) << "one burst moves the speed little";
  // A byte count below the previous one resets the estimate, so there is no rate until it builds
  // up again.
  est.add(100, 10.5);  // the count fell: a download started over
  EXPECT_FALSE(est.rate());

  struct Left {
    double seconds;
    const char* text;
  };
  // Below a minute the text rounds up to a multiple of 5 s, never below 5 s: 0 and 3 give 5 s, and
  // 44 gives 45 s. From 56 s whole minutes are shown: 90 s gives 2 min, and 3690 s (61.5 min)
  // gives 1 h 02 min.
  for (const Left& c : {Left{0, "5 s"}, Left{3, "5 s"}, Left{44, "45 s"}, Left{55, "55 s"}, Left{56, "1 min"},
                        Left{89, "1 min"}, Left{90, "2 min"}, Left{3599, "1 h 00 min"}, Left{3690, "1 h 02 min"}}) {
    EXPECT_EQ(speed::time_left_text(c.seconds), c.text) << c.seconds;
  }
  // With no rate and no time left, only the two sizes are written.
  EXPECT_EQ(speed::detail_text(1200000000, 2900000000, std::nullopt, std::nullopt, "pt-BR"), "1,2 GB de 2,9 GB");
  EXPECT_EQ(speed::detail_text(1200000000, 2900000000, 12300000.0, 138.0, "es"),
            "1,2 GB de 2,9 GB, 12,3 MB/s, quedan unos 2 min");
  EXPECT_EQ(speed::detail_text(21, 150043, 5000.0, 30.0, "en"), "21 B of 150 kB, 5.0 kB/s, about 30 s left");
  // Zero seconds left drops the time clause but keeps the rate.
  EXPECT_EQ(speed::detail_text(150043, 150043, 5000.0, 0.0, "en"), "150 kB of 150 kB, 5.0 kB/s") << "nothing left";
}

TEST(Catalogue, LanguageLabels) {
  // Known codes get an upper-case two-letter label, and any other code, even an empty one, is
  // returned unchanged.
  EXPECT_EQ(i18n::lang_label("pt-BR"), "PT");
  EXPECT_EQ(i18n::lang_label("en"), "EN");
  EXPECT_EQ(i18n::lang_label("es"), "ES");
  EXPECT_EQ(i18n::lang_label("fr"), "fr");
  EXPECT_EQ(i18n::lang_label(""), "");
}
