// The installed marker: the game section of the last release whose plan was
// applied completely, in the install directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/release/installed_index.hpp"
#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::updater {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr const char* INSTALLED_MARKER = ".vintaro_installed.json";
// The largest marker read (as large as a manifest may be); a larger one
// reads as absent.
inline constexpr std::size_t INSTALLED_MARKER_MAX_BYTES = std::size_t{64} << 20;

// A marker that was read: an object the launcher wrote (or at least a JSON
// object).
struct Installed {
  std::optional<std::string> version;  // "version" when text
  InstalledIndex files;                // entries without a text path and a non-array "files" are ignored
  bool has_members = false;

// An empty object "{}": present, but it names no release.
  bool empty() const { return !has_members; }
};

// The marker of one install directory read at most once: the first get()
// reads it, later calls hand back the same value. An operation that needs it
// in several steps (the downgrade rule, then the plan) shares one.
class MarkerOnce {
 public:
  explicit MarkerOnce(fs::path install_dir) : dir_(std::move(install_dir)) {}
  // expected: as for load_installed, on the first call only.
  const std::optional<Installed>& get(const release::Game* expected = nullptr);

 private:
  fs::path dir_;
  bool read_ = false;
  std::optional<Installed> value_;
};

// install_dir joined with INSTALLED_MARKER (not canonicalised).
fs::path installed_path(const fs::path& install_dir);

// The marker, or nullopt when it is missing, unreadable, larger than
// INSTALLED_MARKER_MAX_BYTES, not UTF-8 JSON, or not a JSON object. Never throws for a bad marker.
// expected, when given, is the release likely recorded there: a marker whose
// bytes are exactly the text write_installed gives for it is taken as
// installed_from_game(*expected) without being parsed.
std::optional<Installed> load_installed(const fs::path& install_dir, const release::Game* expected = nullptr);

// What a marker written for game says when read back.
Installed installed_from_game(const release::Game& game);

// The same reading of a marker already parsed; nullopt when it is not an object.
std::optional<Installed> installed_from_json(const json& marker);

// The marker's text for game: the game object as dump_text writes it
// (crlf: CR LF line ends).
std::string marker_text(const release::Game& game, bool crlf);

// Records game as the installed release: its game object, unchanged, through
// a temporary file and a rename.
void write_installed(const fs::path& install_dir, const release::Game& game);

}  // namespace vintaro_launcher::updater
