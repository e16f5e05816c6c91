#include <gtest/gtest.h>

#include <set>

#include "vintaro_launcher/launcher/i18n.hpp"

namespace i18n = vintaro_launcher::i18n;

TEST(Catalogue, HoldsEveryKeyInEveryLanguage) {
  const auto& table = i18n::STRINGS();
  ASSERT_EQ(table.size(), 40u);
  EXPECT_STREQ(table.front().key, "ready");
  EXPECT_STREQ(table.back().key, "lang_es");
  std::set<std::string> keys;
  for (const auto& e : table) {
    keys.insert(e.key);
    for (const char* text : {e.pt_br, e.en, e.es}) {
      ASSERT_TRUE(text && *text) << e.key;
      const std::string t = text;
      const bool has_newline = t.find('\n') != std::string::npos;
      EXPECT_EQ(has_newline, std::string(e.key) == "uninstall_launcher_confirm") << e.key;
      std::size_t braces = 0;
      for (char c : t) braces += (c == '{');
      EXPECT_EQ(braces, std::string(e.key) == "downloading" || std::string(e.key) == "dev_clients" ? 1u : 0u);
    }
  }
  EXPECT_EQ(keys.size(), 40u);
}

TEST(Catalogue, LooksUpWithFallbacksAndPlaceholders) {
  struct Case {
    std::string key, lang, expected;
    std::vector<i18n::Arg> args;
  };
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

TEST(Catalogue, LanguageLabels) {
  EXPECT_EQ(i18n::lang_label("pt-BR"), "PT");
  EXPECT_EQ(i18n::lang_label("en"), "EN");
  EXPECT_EQ(i18n::lang_label("es"), "ES");
  EXPECT_EQ(i18n::lang_label("fr"), "fr");
  EXPECT_EQ(i18n::lang_label(""), "");
}
