/*
 * Turns the command line into Options, accepting exact long names, unique prefixes and
 * --name=value, and main then dispatches on them. Help, version and usage errors end at once with
 * the ParseResult's printed text and status; the baked-configuration report prints without loading
 * the configuration; a headless flag runs its mode; otherwise the window toolkit is loaded and the
 * window run. The OPTIONS table drives both the help layout and the prefix matching.
 */
#include "vintaro_launcher/cli/cli.hpp"

#include <iostream>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/app/window.hpp"
#include "vintaro_launcher/launcher/failure_log.hpp"
#include "vintaro_launcher/launcher/i18n.hpp"
#include "vintaro_launcher/launcher/prefs.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/launcher/version.hpp"
#include "vintaro_launcher/os/args.hpp"
#include "vintaro_launcher/os/notice.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::cli {

namespace {

struct OptDef {
  const char* name;
  const char* help;  // catalogue key
};

// Long options in the order the help screen lists them.
const OptDef OPTIONS[] = {
    {"--help", "cli_help_help"},
    {"--config", "cli_help_config"},
    {"--check", "cli_help_check"},
    {"--self-update-now", "cli_help_self_update"},
    {"--update-game", "cli_help_update_game"},
    {"--verify", "cli_help_verify"},
    {"--version", "cli_help_version"},
    {"--print-baked-config", "cli_help_baked"},
};

// Carries no options, so main prints err and ends with status 2; the message is in English
// whatever the help language.
ParseResult usage_error(const std::string& msg) {
  ParseResult r;
  r.status = 2;
  r.err = usage_line() + std::string(PROG) + ": error: " + msg + "\n";
  return r;
}

}  // namespace

std::string usage_line() {
  return "usage: vintaro-launcher [-h] [--config CONFIG] [--check] [--self-update-now]\n"
         "                        [--update-game] [--verify] [--version]\n"
         "                        [--print-baked-config]\n";
}

std::string help_text(const std::string& lang) {
  std::string out = usage_line() + "\n" + i18n::tr("cli_help_description", lang) + "\n\noptions:\n";
  auto entry = [&](const std::string& left, const std::string& help) {
    std::string line = "  " + left;
    // Help starts at column 24: "--print-baked-config" plus its two-space indent is 22 characters
    // and gets two spaces of padding, while a left part of 22 or more characters pushes the help
    // to the next line.
    if (line.size() < 24) {
      line.append(24 - line.size(), ' ');
    } else {
      line += "\n" + std::string(24, ' ');
    }
    out += line + help + "\n";
  };
  for (const auto& o : OPTIONS) {
    std::string name = o.name;
    const std::string help = i18n::tr(o.help, lang);
    // -h and --config are listed with their short form or metavar; the table keeps only the bare
    // names that matching uses.
    if (name == "--help")
      entry("-h, --help", help);
    else if (name == "--config")
      entry("--config CONFIG", help);
    else
      entry(name, help);
  }
  return out;
}

ParseResult parse_args(const std::vector<std::string>& args, const std::string& lang) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // -h is the only short option and is never prefix-matched; it ends parsing at once, so later
    // arguments go unchecked.
    if (a == "-h") {
      return {std::nullopt, 0, help_text(lang), ""};
    }
    // Anything not starting with --, and a bare --, is rejected; there are no positional
    // arguments.
    if (a.rfind("--", 0) != 0 || a == "--") {
      return usage_error("unrecognized arguments: " + a);
    }
    std::string name = a;
    std::optional<std::string> inline_value;
    // Splits at the first '=', so --config=a=b gives the value a=b.
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    // Exact name first, then a prefix that names exactly one option.
    std::vector<std::string> matches;
    for (const auto& o : OPTIONS) {
      // An exact name stops the search; otherwise every option the text begins is collected, so
      // --ver matches --verify and --version and is ambiguous, while --veri picks --verify.
      if (name == o.name) {
        matches = {o.name};
        break;
      }
      if (std::string(o.name).rfind(name, 0) == 0) matches.push_back(o.name);
    }
    if (matches.empty()) return usage_error("unrecognized arguments: " + a);
    if (matches.size() > 1) {
      std::string list;
      for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m;
      return usage_error("ambiguous option: " + name + " could match " + list);
    }
    const std::string& opt = matches[0];
    if (opt == "--config") {
      if (inline_value) {
        opts.config = *inline_value;
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        opts.config = args[++i];
      } else {
        return usage_error("argument --config: expected one argument");
      }
      continue;
    }
    // Only --config takes a value, so --check=1 and the like are usage errors.
    if (inline_value) return usage_error("argument " + opt + ": ignored explicit argument '" + *inline_value + "'");
    if (opt == "--help") return {std::nullopt, 0, help_text(lang), ""};
    // --help and --version stop parsing at once, so options after them are not checked.
    if (opt == "--version") return {std::nullopt, 0, std::string(PROG) + " " + LAUNCHER_VERSION + "\n", ""};
    // Mode flags only accumulate; main decides among them in a fixed order whatever their order on
    // the command line.
    if (opt == "--check") opts.check = true;
    if (opt == "--self-update-now") opts.self_update_now = true;
    if (opt == "--update-game") opts.update_game = true;
    if (opt == "--verify") opts.verify = true;
    if (opt == "--print-baked-config") opts.print_baked_config = true;
  }
  ParseResult r;
  r.options = opts;
  return r;
}

std::string baked_config_report(const config::Config& cfg) {
  auto q = [](const std::string& s) { return textutil::json_quote_ascii(s); };
  const std::string& key = cfg.update_pubkey;
  std::string out = "{";
  out += "\"version\": " + q(LAUNCHER_VERSION);
  out += ", \"base_url\": " + q(cfg.base_url);
  out += ", \"channel\": " + q(cfg.channel);
  out += std::string(", \"has_pubkey\": ") + (key.empty() ? "false" : "true");
  // At most the first 12 characters of the key are shown; a shorter key is shown whole.
  out += ", \"pubkey_prefix\": " + q(key.substr(0, std::min<std::size_t>(12, key.size())));
  out += ", \"install_dir\": " + q(platform::path_to_utf8(cfg.install_dir));
  // A configuration with no source path still writes this key, so the object always has the same
  // keys.
  out += ", \"source\": " + q(cfg.source_path ? platform::path_to_utf8(*cfg.source_path) : "");
  out += "}\n";
  return out;
}

std::vector<std::string> config_source_lines(const config::Config& cfg, const std::string& lang) {
  // Only a packaged build loads the baked configuration to pass alongside cfg.
  if (!runmode::is_packaged()) return config::source_lines(cfg, nullptr, lang);
  const config::Config packed = config::load_baked();
  return config::source_lines(cfg, &packed, lang);
}

int main(const std::optional<std::vector<std::string>>& argv) {
  // Texts for a person follow the launcher's language (the preferences, else
  // the environment); the outcome lines for programs never change.
  ParseResult parsed = parse_args(argv ? *argv : args::process_args(), prefs::console_lang());
  // Help, version text and usage errors all end here; whichever of out and err has text is
  // printed.
  if (!parsed.options) {
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.status;
  }
  const Options& opts = *parsed.options;
  // Handled before config::load runs, so the report shows the baked configuration and --config
  // plays no part in it.
  if (opts.print_baked_config) {
    std::cout << baked_config_report(config::load_baked()) << std::flush;
    return 0;
  }
  config::Config cfg = config::load(opts.config);
  // When several mode flags are given, only the first of check, self-update, update-game and
  // verify runs.
  if (opts.check) return _check(cfg);
  if (opts.self_update_now) return _self_update_now(cfg);
  if (opts.update_game) return _update_game(cfg);
  if (opts.verify) return _verify_game(cfg);
  // Reached only when no mode flag was given; a non-empty result is the loader's message for a
  // toolkit library that could not be opened.
  if (auto failure = window::load()) {
    std::cerr << "GUI indisponível (" << *failure << "). Use --check para o modo headless." << std::endl;
    // A player who started the launcher from a menu sees no standard error:
    // the desktop tells them what to install.
    const std::string lang = prefs::get_lang();
    notice::tell_player(i18n::tr("tk_missing_title", lang), i18n::tr("tk_missing", lang));
    return 2;
  }
  // The log says which file the window's settings came from.
  for (const auto& line : config_source_lines(cfg, prefs::console_lang())) failure_log::note("configuration", line);
  return window::run(cfg);
}

}  // namespace vintaro_launcher::cli
