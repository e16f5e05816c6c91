// An accepted release: the manifest as plain values. Acceptance
// (accept.hpp) checks a manifest once and turns it into these; everything
// after it works on them.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/release/store.hpp"

namespace vintaro_launcher::release {

using json = nlohmann::ordered_json;

// A digest text as the manifest wrote it, or none. The form the publisher
// writes, 64 lower-case hexadecimal digits, is held as its 32 bytes; any
// other text is held as it is, so the text always comes back unchanged and
// two digests are equal exactly when their texts are.
class Digest {
 public:
  Digest() = default;
  Digest(std::nullopt_t) {}
  Digest(std::string_view text);
  // Anything that converts to a text (a literal, a string, a JSON string).
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Digest> && !std::same_as<std::remove_cvref_t<T>, std::string_view> &&
             std::is_convertible_v<const T&, std::string>)
  Digest(const T& text) : Digest(std::string_view(as_text(text))) {}
  Digest(const std::string& text) : Digest(std::string_view(text)) {}
  Digest(const std::optional<std::string>& text) {
    if (text) *this = Digest(std::string_view(*text));
  }

  bool has_value() const { return !std::holds_alternative<std::monostate>(v_); }
  explicit operator bool() const { return has_value(); }
  void reset() { v_ = std::monostate{}; }

  // The text; empty when there is none.
  std::string text() const;
  // Appends the text to out.
  void append_text(std::string& out) const;
  // Whether the text is 64 lower-case hexadecimal digits (held as bytes).
  bool is_hex() const { return std::holds_alternative<std::array<unsigned char, 32>>(v_); }
  std::optional<std::string> optional() const;
  std::string value_or(std::string_view absent) const { return has_value() ? text() : std::string(absent); }

  // Whether this digest is present and its text is exactly `text`.
  bool is(std::string_view text) const;

  bool operator==(const Digest&) const = default;

 private:
  static std::string as_text(const std::string& text) { return text; }
  std::variant<std::monostate, std::array<unsigned char, 32>, std::string> v_;
};

// One file of the game, as the manifest lists it.
struct FileEntry {
  std::string path;  // relative, "/"-separated, exactly as the manifest writes it
  Digest sha256;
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
  // The servers the executable is fetched from, in order (Release::hosts);
  // empty: the configured base_url only.
  std::vector<std::string> hosts;

  bool operator==(const LauncherInfo&) const = default;
};

struct Release {
  Game game;
  LauncherInfo launcher;
  // The signature file's bytes that vouched for the manifest, as fetched;
  // empty when it was accepted without a key.
  std::string signature;
  // The manifest's "store" member when it names the release store in the
  // form this launcher reads (store.hpp); otherwise every file comes from
  // payload/ as before.
  std::optional<store::Layout> store;
  // The manifest's "mirrors": more servers with the release server's
  // layout for this release's objects, in its order (texts only).
  std::vector<std::string> mirrors;
  // The manifest's "rollout" share of installations, 0 to 100; absent (or
  // not in that form): every installation.
  std::optional<int> rollout_percent;
  // The servers this release's objects come from, in order: the one that
  // gave the manifest, the configured ones after it, then the manifest's
  // mirrors. Empty: the source's base_url alone.
  std::vector<std::string> hosts;
  // Set when this installation was not offered a staged release: the
  // version it was held back from. `game` is then the installed release,
  // which it keeps.
  std::optional<std::string> held_back;
};

}  // namespace vintaro_launcher::release
