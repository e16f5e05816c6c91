// The launcher's own preferences (window language) and the game's language.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::prefs {

namespace fs = std::filesystem;

inline constexpr const char* PREFS_FILE = "launcher_prefs.json";
inline constexpr const char* DEFAULT_LANG = "pt-BR";
// The largest preference file read; a larger one reads as unreadable.
inline constexpr std::size_t PREFS_MAX_BYTES = std::size_t{1} << 20;

bool is_valid_lang(const std::string& lang);

// The launcher's starting language: always "pt-BR", "en" or "es".
std::string get_lang();
// Stores the language (unvalidated). Failures to write are swallowed: the
// window keeps working with the language it shows.
void set_lang(const std::string& lang);
// This installation's draw for staged releases: a number in [0, 1) drawn
// at random the first time and kept in the preference file ("rollout_draw")
// from then on. nullopt when the preference file cannot be read or written
// (a draw that would change from run to run is no draw).
std::optional<double> rollout_draw();
inline constexpr const char* ROLLOUT_DRAW_KEY = "rollout_draw";
// The game's language from its own preference file, or "".
std::string get_game_lang();

// The language of what the headless modes print for a person: the "lang" of
// the launcher's preference file when it is one of the three, else the
// environment's (env_lang), else "pt-BR". Reads without creating anything.
std::string console_lang();
// The environment's language: the first entry of LANGUAGE (a list split at
// ":") that names one of the three; else the first of LC_ALL, LC_MESSAGES
// and LANG that is set and not empty, when it names one of them; else "".
std::string env_lang(const paths::EnvLookup& env);
// A locale or language name ("pt_BR.UTF-8", "en", "es_MX@euro", "pt") as
// one of the three codes, or "" ("C", "POSIX", "fr_FR", "").
std::string lang_of_locale(const std::string& locale);

// The preferences object; {} when the file is missing, not JSON or not an
// object. Throws std::filesystem::filesystem_error / std::runtime_error when
// the file exists but cannot be read.
nlohmann::ordered_json load();
// Rewrites the whole file. Throws when the directory or file cannot be written.
void save(const nlohmann::ordered_json& data);

// The text written by save(): two-space indentation, non-ASCII as is, no
// final line break.
std::string render(const nlohmann::ordered_json& data);
// The first `lang = "..."` value at the start of a line, as the game writes
// it, or nullopt when there is none.
std::optional<std::string> find_lang_line(const std::string& text);

fs::path _prefs_path();
fs::path _game_prefs_path();
// The pure form of _game_prefs_path for any platform, given an environment
// lookup, a home directory and the known folders (as paths::config_dir_for).
fs::path _game_prefs_path_for(platform::Os os, const paths::EnvLookup& env, const std::string& home,
                              const paths::KnownFolderLookup& known = {});

}  // namespace vintaro_launcher::prefs
