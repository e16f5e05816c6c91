// The release manifest (manifest.json, schema 1): the writer side used by the
// release publisher and the reader side used by the launcher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vintaro_launcher::manifest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr int SCHEMA = 1;                // the only schema written and accepted
inline constexpr std::size_t CHUNK = 65536;  // bytes read per step when hashing a file

// SHA-256 of a file's content as 64 lower-case hexadecimal digits.
// File-system failures are thrown as std::filesystem::filesystem_error.
std::string sha256_file(const fs::path& path);
// SHA-256 of bytes in memory, in the same form.
std::string sha256_hex(std::string_view data);

// Every regular file below payload_dir (dot files included, symbolic links to
// files counted as their target, symbolic links to directories not entered),
// sorted component by component, as file entries
// {"path", "sha256", "size"[, "mode": "0755"]}. Returns a JSON array.
// hash_files, when set, gives the digests (sha256_file) of the files it is
// handed, in order; else each file is hashed in turn.
using HashFiles = std::function<std::vector<std::string>(const std::vector<fs::path>&)>;
json scan_payload(const fs::path& payload_dir, const HashFiles& hash_files = nullptr);

// Component-wise order of relative "/"-separated paths used by scan_payload.
// fold_case compares lower-cased paths (the Windows rule).
bool _path_order_less(std::string_view a, std::string_view b, bool fold_case);

// Why the "/"-separated payload path `rel` cannot be a file name on the
// `target` platform ("windows", "linux", ...), or nullopt when it can. Every
// platform refuses control characters; windows also refuses the device names
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and COM/LPT with a superscript digit,
// with any extension, in any case), a component ending in a dot or a space,
// and the characters < > : " | ? * and the backslash.
std::optional<std::string> unportable_name(std::string_view rel, std::string_view target);

// True when the launch path `launch` (as a publisher writes it) names the
// payload file `rel` (a "/"-separated path as scan_payload lists it) on the
// `target` platform, compared as that platform resolves names: component by
// component, empty and "." components skipped; an absolute path or a ".."
// component names no payload file. On "windows" "\" separates too, a colon
// (drive or stream) names no payload file, and letter case is ignored the
// way Windows file systems ignore it (textutil::windows_case_fold).
bool same_payload_path(std::string_view launch, std::string_view rel, std::string_view target);

// The publisher's arguments to build_manifest, one to one.
struct BuildOptions {
  fs::path payload_dir;
  std::string game_version;
  std::string channel;
  std::string platform;
  std::string launch;
  std::vector<std::string> launch_args;
  std::string launcher_version;
  std::string launcher_min_supported;
  std::string launcher_site_url;
  bool launcher_self_update = false;
  std::map<std::string, std::string> launcher_download;
  std::string launcher_binary_sha256;    // empty: no "binary" member
  std::uint64_t launcher_binary_size = 0;
  std::int64_t min_protocol_version = 0;
  std::string generated_at;
  // As scan_payload's: the publisher hashes on every core with it.
  HashFiles hash_files;
};

json build_manifest(const BuildOptions& opts);

// The exact text dump() writes: members in their own order, two-space
// indentation, non-ASCII characters unescaped, one final line feed.
// crlf=true ends every line with CR LF (what dump() writes on Windows).
std::string dump_text(const json& manifest, bool crlf);

// Writes dump_text(manifest, <is Windows>) to path, truncating in place.
void dump(const json& manifest, const fs::path& path);

// Reads the whole file as UTF-8 and parses it as JSON, whatever value it
// holds. Throws std::filesystem::filesystem_error for file failures and
// std::runtime_error for text that is not UTF-8 (a byte-order mark included)
// or not JSON.
json load(const fs::path& path);

// The same rules applied to bytes already in memory.
json parse_text(std::string_view text);

// (major, minor, patch).
using Semver = std::array<std::uint64_t, 3>;

// Tolerant parser: absent or empty is 0.0.0; pre-release and build suffixes
// are ignored; anything malformed is 0.0.0.
Semver parse_semver(std::optional<std::string_view> v);
bool semver_lt(std::optional<std::string_view> a, std::optional<std::string_view> b);

}  // namespace vintaro_launcher::manifest
