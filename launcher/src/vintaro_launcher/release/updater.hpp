// Game installation: the installed marker, the path gate, the update plan,
// manifest retrieval and acceptance, plan application, game removal and the
// launch command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/release/source.hpp"

namespace vintaro_launcher::updater {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using net::ErrorKind;
using net::NetError;

inline constexpr const char* INSTALLED_MARKER = ".vintaro_installed.json";

// Subtrees of item data that are never pruned, in this order.
inline constexpr const char* _PRESERVAR[] = {"data/items/", "data/images/items/"};

// install_dir joined with INSTALLED_MARKER (not canonicalised).
fs::path installed_path(const fs::path& install_dir);

// The installed marker, or nullopt when it is missing, unreadable, not
// UTF-8 JSON, or not a JSON object. Never throws for a bad marker.
std::optional<json> load_installed(const fs::path& install_dir);

// Marker entries by path, in marker order (a repeated path keeps its first
// place and takes the later entry).
struct InstalledIndex {
  std::vector<std::string> order;
  std::unordered_map<std::string, json> entries;

  const json* find(const std::string& path) const {
    auto it = entries.find(path);
    return it == entries.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return order.size(); }
  bool empty() const { return order.empty(); }
};

// Entries without a text path and a "files" that is not an array are ignored.
InstalledIndex _installed_index(const std::optional<json>& installed);

// True when rel (backslashes read as "/") lies in a preserved subtree.
bool _preservar(std::string_view rel);

// The path gate: canonical absolute path of rel inside install_dir, symbolic
// links resolved as far as the path exists. Throws NetError for a path that
// is absolute, has a ".." component, is blank, or resolves outside.
fs::path _safe_rel(const fs::path& install_dir, const std::string& rel);

// Path rules as pure functions (windows selects the Windows rules), so both
// hosts' rules are testable anywhere.
std::vector<std::string> _split_rel(std::string_view rel, bool windows);
bool _rel_refused(std::string_view rel, bool windows);  // absolute, "..", blank
// Where Windows places rel when joined to the absolute path base: a rooted
// path without drive goes to base's drive root, another drive stays there.
std::string _win_join(std::string_view base, std::string_view rel);
// True when candidate equals base or lies beneath it, component by component
// (windows: "\" and "/" both separate, letter case ignored).
bool _is_within(std::string_view base, std::string_view candidate, bool windows);

// rel as a quoted literal for messages: single quotes (double quotes when it
// holds a single quote and no double quote), backslash escapes for the
// backslash, the enclosing quote and non-printable characters.
std::string _quote_literal(std::string_view text);

struct UpdatePlan {
  std::vector<json> to_download;     // the manifest's own entries, in manifest order
  std::vector<std::string> to_delete;  // marker paths, in marker order
  std::uint64_t total_bytes = 0;

  bool up_to_date() const { return to_download.empty() && to_delete.empty(); }
};

// Compares the manifest with install_dir. installed is what load_installed
// gave for that directory. Throws NetError for an unsafe manifest path or a
// malformed game section; file-system errors pass through unchanged.
UpdatePlan compute_plan(const json& manifest, const fs::path& install_dir, const std::optional<json>& installed);
bool is_ready(const json& manifest, const fs::path& install_dir, const std::optional<json>& installed);

// Reads, verifies and accepts the release manifest of the source's channel and
// platform. Throws NetError (BodyError from a cut body passes through).
json fetch_manifest(const release::Source& src);

// Progress of apply_plan: bytes done over the whole plan, total (>= 1), path.
using ProgressCb = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& label)>;

// Downloads every planned file (verified), sets modes, deletes what left the
// release, and writes the installed marker last.
void apply_plan(const release::Source& src, const json& manifest, const UpdatePlan& plan,
                const ProgressCb& progress = nullptr);

// Removes every file the marker lists, the marker, and directories left empty.
void uninstall_game(const fs::path& install_dir);

// Canonical path of the game's executable followed by launch_args.
std::vector<std::string> launch_cmd(const json& manifest, const fs::path& install_dir);

}  // namespace vintaro_launcher::updater
