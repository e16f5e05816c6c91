// The installed marker: the game section of the last release whose plan was
// applied completely, in the install directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::updater {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr const char* INSTALLED_MARKER = ".vintaro_installed.json";
// The largest marker read (as large as a manifest may be); a larger one
// reads as absent.
inline constexpr std::size_t INSTALLED_MARKER_MAX_BYTES = std::size_t{64} << 20;

// What the marker says about one file.
struct MarkerEntry {
  std::optional<std::string> sha256;  // when text
};

// Marker entries by path, in marker order (a repeated path keeps its first
// place and takes the later entry).
struct InstalledIndex {
  std::vector<std::string> order;
  std::unordered_map<std::string, MarkerEntry> entries;

  const MarkerEntry* find(const std::string& path) const {
    auto it = entries.find(path);
    return it == entries.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return order.size(); }
  bool empty() const { return order.empty(); }
};

// A marker that was read: an object the launcher wrote (or at least a JSON
// object).
struct Installed {
  std::optional<std::string> version;  // "version" when text
  InstalledIndex files;                // entries without a text path and a non-array "files" are ignored
  bool has_members = false;

  // An empty object "{}": present, but it names no release.
  bool empty() const { return !has_members; }
};

// install_dir joined with INSTALLED_MARKER (not canonicalised).
fs::path installed_path(const fs::path& install_dir);

// The marker, or nullopt when it is missing, unreadable, larger than
// INSTALLED_MARKER_MAX_BYTES, not UTF-8 JSON, or not a JSON object. Never throws for a bad marker.
std::optional<Installed> load_installed(const fs::path& install_dir);

// The same reading of a marker already parsed; nullopt when it is not an object.
std::optional<Installed> installed_from_json(const json& marker);

// Records game as the installed release: its game object, unchanged, through
// a temporary file and a rename.
void write_installed(const fs::path& install_dir, const release::Game& game);

}  // namespace vintaro_launcher::updater
