#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "vintaro_launcher/cli/cli.hpp"
#include "vintaro_launcher/launcher/version.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace cli = vintaro_launcher::cli;
namespace config = vintaro_launcher::config;

namespace {

struct ParseCase {
  std::vector<std::string> args;
  int status;  // -1: parsed, options follow
  std::optional<std::string> config;
  bool check, self_update, baked;
  bool update_game = false;
  bool verify = false;
};

TEST(CommandLine, ParsesOptionsAndRejectsBadInput) {
  const std::vector<ParseCase> cases{
      {{}, -1, std::nullopt, false, false, false},
      {{"--check"}, -1, std::nullopt, true, false, false},
      {{"--print"}, -1, std::nullopt, false, false, true},
      {{"--ch"}, -1, std::nullopt, true, false, false},
      {{"--self"}, -1, std::nullopt, false, true, false},
      {{"--update-game"}, -1, std::nullopt, false, false, false, true},
      {{"--up", "--config=u.toml"}, -1, "u.toml", false, false, false, true},
      {{"--update-game", "--check", "--self-update-now"}, -1, std::nullopt, true, true, false, true},
      {{"--update-game=1"}, 2, std::nullopt, false, false, false},
      {{"--verify"}, -1, std::nullopt, false, false, false, false, true},
      {{"--veri", "--config", "v.toml"}, -1, "v.toml", false, false, false, false, true},
      {{"--ve"}, 2, std::nullopt, false, false, false},  // --verify or --version
      {{"--config", "a.toml"}, -1, "a.toml", false, false, false},
      {{"--config=b.toml"}, -1, "b.toml", false, false, false},
      {{"--conf=c.toml", "--check"}, -1, "c.toml", true, false, false},
      {{"--config", "a", "--config=z"}, -1, "z", false, false, false},
      {{"--check", "--check", "--self-update-now"}, -1, std::nullopt, true, true, false},
      {{"--config="}, -1, "", false, false, false},
      {{"--c"}, 2, std::nullopt, false, false, false},
      {{"--bogus"}, 2, std::nullopt, false, false, false},
      {{"stray"}, 2, std::nullopt, false, false, false},
      {{"--check", "stray"}, 2, std::nullopt, false, false, false},
      {{"--config"}, 2, std::nullopt, false, false, false},
      {{"--config", "--check"}, 2, std::nullopt, false, false, false},
      {{"--check=1"}, 2, std::nullopt, false, false, false},
      {{"-x"}, 2, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = cli::parse_args(c.args);
    if (c.status < 0) {
      ASSERT_TRUE(r.options.has_value()) << r.err;
      EXPECT_EQ(r.options->config, c.config);
      EXPECT_EQ(r.options->check, c.check);
      EXPECT_EQ(r.options->self_update_now, c.self_update);
      EXPECT_EQ(r.options->print_baked_config, c.baked);
      EXPECT_EQ(r.options->update_game, c.update_game);
      EXPECT_EQ(r.options->verify, c.verify);
    } else {
      ASSERT_FALSE(r.options.has_value());
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.out.empty());
      EXPECT_EQ(r.err.rfind("usage: vintaro-launcher", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("error: "), std::string::npos);
    }
  }
}

TEST(CommandLine, HelpAndVersionActAtOnce) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help", "--bogus"},
                                               {"-h"}, {"--he"}, {"--check", "-h"}}) {
    auto r = cli::parse_args(args);
    ASSERT_FALSE(r.options.has_value());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, cli::help_text());
  }
  auto v = cli::parse_args({"--version", "--check"});
  ASSERT_FALSE(v.options.has_value());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vintaro-launcher " + LAUNCHER_VERSION + "\n");
}

TEST(CommandLine, HelpListsEveryOptionInOrder) {
  const std::string help = cli::help_text();
  EXPECT_NE(help.find("Launcher do Vintaro"), std::string::npos);
  std::size_t pos = 0;
  for (const char* piece :
       {"-h, --help", "--config CONFIG", "caminho do launcher.toml", "--check",
        "headless: imprime estado de update e sai", "--self-update-now",
        "headless: atualiza o launcher se houver versão nova e sai", "--update-game",
        "headless: instala ou atualiza o jogo e sai", "--verify",
        "headless: confere cada arquivo instalado, baixa o que diverge e sai", "--version", "--print-baked-config",
        "imprime em JSON a config ASSADA no binário (base_url/canal/pubkey) e sai. Usado pelo gate de release p/ "
        "conferir o binário, não o ambiente."}) {
    auto at = help.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << piece;
    pos = at;
  }
}

TEST(BakedConfigReport, ExactLineBytes) {
  config::Config cfg;
  cfg.base_url = "https://r.example/a\"b\\c";
  cfg.channel = "canal-ç\t\x7f";
  cfg.update_pubkey = "MCowBQYDK2VwAyEAabcdefghijklmnopqrstuvwxyz0123=";
  cfg.install_dir = vintaro_launcher::platform::path_from_utf8("/home/jo\xc3\xa3o/\xf0\x9f\x8e\xae");
  cfg.source_path = "/etc/x.toml";
  EXPECT_EQ(cli::baked_config_report(cfg),
            "{\"version\": \"" + LAUNCHER_VERSION +
                "\", \"base_url\": \"https://r.example/a\\\"b\\\\c\", \"channel\": \"canal-\\u00e7\\t\\u007f\", "
                "\"has_pubkey\": true, \"pubkey_prefix\": \"MCowBQYDK2Vw\", "
                "\"install_dir\": \"/home/jo\\u00e3o/\\ud83c\\udfae\", \"source\": \"/etc/x.toml\"}\n");

  config::Config defaults;
  defaults.update_pubkey = "abcde";
  defaults.install_dir = "C:\\Users\\p\\AppData\\Local\\Vintaro\\game";
  const std::string line = cli::baked_config_report(defaults);
  EXPECT_NE(line.find("\"has_pubkey\": true, \"pubkey_prefix\": \"abcde\""), std::string::npos);
  EXPECT_NE(line.find("\"install_dir\": \"C:\\\\Users\\\\p\\\\AppData\\\\Local\\\\Vintaro\\\\game\""),
            std::string::npos);
  EXPECT_NE(line.find("\"source\": \"\"}"), std::string::npos);

  defaults.update_pubkey.clear();
  EXPECT_NE(cli::baked_config_report(defaults).find("\"has_pubkey\": false, \"pubkey_prefix\": \"\""),
            std::string::npos);
}

}  // namespace
