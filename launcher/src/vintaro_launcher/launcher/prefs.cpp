/*
 * Reads and writes the launcher's JSON preference file and reads the language line of the game's
 * own preference file. _prefs_path creates the configuration directory, so load and save may
 * create it; console_lang builds the path itself and creates nothing. rollout_draw and set_lang
 * each do load, change and save under one process-wide mutex, so two threads cannot lose each
 * other's change. The window's language comes from the launcher's file, then the game's, then
 * DEFAULT_LANG.
 */
#include "vintaro_launcher/launcher/prefs.hpp"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/os/files.hpp"

namespace vintaro_launcher::prefs {

using json = nlohmann::ordered_json;

namespace {


// The code point at s[i] and its length (the text was checked to be UTF-8).
std::pair<char32_t, std::size_t> code_point(const std::string& s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t len = textutil::utf8_sequence(s, i, &cp);
  // A length of 0 from utf8_sequence counts as one byte, so a scan always advances.
  return {cp, len == 0 ? 1 : len};
}

// White space as a Unicode-aware regular expression's \s sees it.
bool unicode_space(char32_t c) {
  // Skipping whole code points lets a multi-byte space such as U+3000 be passed in one step.
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::size_t skip_space(const std::string& s, std::size_t i) {
  while (i < s.size()) {
    auto [cp, len] = code_point(s, i);
    if (!unicode_space(cp)) break;
    i += len;
  }
  return i;
}

// Tries the pattern  lang\s*=\s*"([^"]+)"  at position i.
std::optional<std::string> match_at(const std::string& s, std::size_t i) {
  // i may equal s.size(); compare then sees an empty substring and fails without throwing.
  if (s.compare(i, 4, "lang") != 0) return std::nullopt;
  i = skip_space(s, i + 4);
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  i = skip_space(s, i + 1);
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::size_t start = ++i;
  std::size_t end = s.find('"', start);
  // An empty value or one with no closing quote is no match; the value may run across line breaks,
  // since the closing quote is searched anywhere. `lang = "en"` yields "en".
  if (end == std::string::npos || end == start) return std::nullopt;
  return s.substr(start, end - start);
}

}  // namespace

bool is_valid_lang(const std::string& lang) { return lang == "en" || lang == "es" || lang == "pt-BR"; }

std::optional<std::string> find_lang_line(const std::string& text) {
  // Matches are tried only at the text's start and right after each '\n', so an indented "  lang"
  // is missed; the first match wins even when its value is not a valid language.
  for (std::size_t pos = 0; pos <= text.size();) {
    if (auto m = match_at(text, pos)) return m;
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

fs::path _prefs_path() {
  fs::path dir = paths::config_dir();
  files::create_directories_synced(dir);
  return dir / PREFS_FILE;
}

fs::path _game_prefs_path_for(platform::Os os, const paths::EnvLookup& env, const std::string& home,
                              const paths::KnownFolderLookup& known) {
  const fs::path home_path = platform::path_from_utf8(home);
  fs::path base;
  if (os == platform::Os::windows) {
    auto v = platform::user_folder(env, "APPDATA", known, platform::KnownFolder::roaming_app_data);
    // With home "/home/u" and no XDG_DATA_HOME this gives "/home/u/.local/share/Game/prefs.toml".
    base = v ? platform::path_from_utf8(*v) : home_path / "AppData" / "Roaming";
  } else {
    auto v = env("XDG_DATA_HOME");
    base = (v && !v->empty()) ? platform::path_from_utf8(*v) : home_path / ".local" / "share";
  }
  return base / "Game" / "prefs.toml";
}

fs::path _game_prefs_path() {
  return _game_prefs_path_for(platform::host_os(), paths::getenv_opt, platform::path_to_utf8(paths::home_dir()),
                              platform::known_folder);
}

json load() {
  auto text = files::read_if_exists(_prefs_path(), PREFS_MAX_BYTES);
  if (!text) return json::object();
  // Non-UTF-8 text throws instead of reading as empty, so set_lang and rollout_draw never
  // overwrite such a file; both give up instead.
  if (!textutil::is_valid_utf8(*text)) throw std::runtime_error("preferences are not UTF-8 text");
  json data = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Anything but an object (invalid JSON included) reads as no preferences.
  if (data.is_discarded() || !data.is_object()) return json::object();
  return data;
}

std::string render(const json& data) {
  // The replace handler substitutes invalid UTF-8 inside strings instead of throwing while
  // dumping.
  return data.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

void save(const json& data) {
  // A crash or power cut leaves the old preferences or the new ones, whole.
  files::replace_atomically(_prefs_path(), render(data));
}

std::string get_game_lang() {
  try {
    auto text = files::read_if_exists(_game_prefs_path(), PREFS_MAX_BYTES);
    if (!text || !textutil::is_valid_utf8(*text)) return "";
    auto v = find_lang_line(*text);
    return (v && is_valid_lang(*v)) ? *v : "";
  } catch (const std::exception&) {
    return "";  // the game's file is only a hint: unreadable is the same as absent
  }
}

std::string get_lang() {
  std::string lang;
  try {
    json data = load();
    auto it = data.find("lang");
    // A non-string "lang" is ignored; a string still has to pass is_valid_lang below, because
    // set_lang stores any value.
    if (it != data.end() && it->is_string()) lang = it->get<std::string>();
  } catch (const std::exception&) {
    // Unreadable preferences: fall through to the game's language.
  }
  if (is_valid_lang(lang)) return lang;
  std::string game = get_game_lang();
  if (is_valid_lang(game)) return game;
  return DEFAULT_LANG;
}

namespace {
// The read-modify-write of the preference file, one at a time in a process.
std::mutex& file_mutex() {
  // A function-local static, built on first use and shared by rollout_draw and set_lang.
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<double> rollout_draw() {
  std::lock_guard lk(file_mutex());
  try {
    json data = load();
    // A kept value is reused only when it is a number in [0, 1); a missing key, a string, 1.5 or
    // -0.2 gets a fresh draw that is saved.
    if (auto it = data.find(ROLLOUT_DRAW_KEY); it != data.end() && it->is_number()) {
      const double kept = it->get<double>();
      if (kept >= 0 && kept < 1) return kept;
    }
    std::random_device seed;
    // Two random_device outputs make a 64-bit seed; the cast comes before the shift so the high
    // half is not lost.
    std::mt19937_64 gen((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    const double drawn = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    data[ROLLOUT_DRAW_KEY] = drawn;
    // If saving throws, the catch returns nullopt instead of this draw, so a caller never acts on
    // a draw the next run would not see.
    save(data);
    return drawn;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void set_lang(const std::string& lang) {
  std::lock_guard lk(file_mutex());
  try {
    json data = load();
    // The loaded object is changed, not replaced, so other keys such as rollout_draw survive, in
    // their order.
    data["lang"] = lang;
    save(data);
  } catch (const std::exception&) {
    // Preferences that cannot be read or written never end the launcher.
  }
}

std::string lang_of_locale(const std::string& locale) {
  // The language is what comes before "_", "-", "." or "@", in any case.
  std::string lang;
  for (char c : locale) {
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    // Only A-Z is lower-cased: "PT_br" gives "pt", hence "pt-BR"; "C.UTF-8" gives "c", hence "".
    lang += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (lang == "pt") return "pt-BR";
  if (lang == "en") return "en";
  if (lang == "es") return "es";
  return "";
}

std::string env_lang(const paths::EnvLookup& env) {
  if (auto list = env("LANGUAGE")) {
    std::string found;
    textutil::for_each_part(*list, ':', [&](std::string_view entry) {
      // found holds the result for the entry last tried, so it is non-empty only when some entry
      // named one of the three languages.
      found = lang_of_locale(std::string(entry));
      return found.empty();
    });
    if (!found.empty()) return found;
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // Only the first variable that is set and not empty decides: LC_ALL="fr_FR" with LANG="en_US"
    // gives "".
    if (auto v = env(var); v && !v->empty()) return lang_of_locale(*v);
  }
  return "";
}

std::string console_lang() {
  try {
    // A missing, non-UTF-8 or non-object file, or a "lang" outside the three, leaves the choice to
    // the environment.
    if (auto text = files::read_if_exists(paths::config_dir() / PREFS_FILE, PREFS_MAX_BYTES);
        text && textutil::is_valid_utf8(*text)) {
      const json data = json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (data.is_object()) {
        auto it = data.find("lang");
        if (it != data.end() && it->is_string() && is_valid_lang(it->get<std::string>())) return it->get<std::string>();
      }
    }
  } catch (const std::exception&) {
    // Unreadable preferences: the environment decides.
  }
  const std::string lang = env_lang(paths::getenv_opt);
  return lang.empty() ? DEFAULT_LANG : lang;
}

}  // namespace vintaro_launcher::prefs
