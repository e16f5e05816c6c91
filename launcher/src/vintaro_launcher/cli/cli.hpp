// Command-line dispatcher and the headless modes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/launcher/config.hpp"

namespace vintaro_launcher::cli {

inline constexpr const char* PROG = "vintaro-launcher";

struct Options {
  std::optional<std::string> config;
  bool check = false;
  bool self_update_now = false;
  bool update_game = false;
  bool verify = false;
  bool print_baked_config = false;
};

// What the parser decided: go on with options, or end now with a status
// after having printed `out`/`err`.
struct ParseResult {
  std::optional<Options> options;
  int status = 0;
  std::string out;
  std::string err;
};

// `lang`: the language of the help (the command line's own errors are
// always those of its parser).
ParseResult parse_args(const std::vector<std::string>& args, const std::string& lang = "pt-BR");
std::string help_text(const std::string& lang = "pt-BR");
std::string usage_line();

// The one-line packaged-configuration report (with its line feed).
std::string baked_config_report(const config::Config& cfg);
// The lines that name the configuration file `cfg` was read from (and, in a
// packaged launcher, say when it leaves the packed server aside), in `lang`.
std::vector<std::string> config_source_lines(const config::Config& cfg, const std::string& lang);

// The process entry point. `argv` absent: the process's own arguments.
int main(const std::optional<std::vector<std::string>>& argv = std::nullopt);

// Headless modes; each returns the exit status.
int _check(const config::Config& cfg);
int _self_update_now(const config::Config& cfg);
int _update_game(const config::Config& cfg);
int _verify_game(const config::Config& cfg);

}  // namespace vintaro_launcher::cli
