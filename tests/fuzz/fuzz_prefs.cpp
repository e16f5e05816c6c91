// Feeds arbitrary bytes to the preferences reader and the game-language
// pattern: they must never crash, and the language is always a known code.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vintaro_launcher/launcher/prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path home = [] {
    auto p = std::filesystem::temp_directory_path() / ("vintaro-fuzz-prefs-" + std::to_string(getpid()));
    std::filesystem::create_directories(p / ".config/vintaro");
    std::filesystem::create_directories(p / ".local/share/Game");
    setenv("HOME", p.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    return p;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* rel : {".config/vintaro/launcher_prefs.json", ".local/share/Game/prefs.toml"}) {
    std::ofstream out(home / rel, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const std::string lang = vintaro_launcher::prefs::get_lang();
  if (!vintaro_launcher::prefs::is_valid_lang(lang)) std::abort();
  (void)vintaro_launcher::prefs::find_lang_line(text);
  return 0;
}
