// An accepted release: the manifest as plain values. Acceptance
// (accept.hpp) checks a manifest once and turns it into these; everything
// after it works on them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vintaro_launcher::release {

using json = nlohmann::ordered_json;

// One file of the game, as the manifest lists it.
struct FileEntry {
  std::string path;  // relative, "/"-separated, exactly as the manifest writes it
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> mode;  // "0755" for executables

  bool operator==(const FileEntry&) const = default;
};

struct Game {
  std::optional<std::string> version;
  std::optional<std::string> launch;
  std::vector<std::string> launch_args;  // empty when the manifest has none
  std::vector<FileEntry> files;          // manifest order
  // The game object as the manifest carried it, kept only because the
  // installed marker records it unchanged. When files_elided is set, its
  // "files" member is an empty placeholder and `files` holds the entries,
  // each of which was written exactly as {"path", "sha256", "size"[, "mode"]}
  // with a text, a text, a non-negative integer and a text: the marker is
  // then written from `files` in that place.
  json raw = json::object();
  bool files_elided = false;
};

// The manifest's launcher section. Read leniently: a missing or non-object
// section is empty, and a member of the wrong type counts as absent.
struct LauncherInfo {
  std::optional<std::string> version;
  std::optional<std::string> min_supported;
  std::optional<std::string> site_url;
  bool self_update = false;                     // true only for the boolean true
  std::map<std::string, std::string> download;  // the text members of "download"
  std::optional<std::string> binary_sha256;     // "binary"."sha256" when text
  std::optional<std::uint64_t> binary_size;     // "binary"."size" when a non-negative integer
  bool binary_size_negative = false;            // "binary"."size" is a negative integer: no file has that size

  bool operator==(const LauncherInfo&) const = default;
};

struct Release {
  Game game;
  LauncherInfo launcher;
  // The signature file's bytes that vouched for the manifest, as fetched;
  // empty when it was accepted without a key.
  std::string signature;
};

}  // namespace vintaro_launcher::release
