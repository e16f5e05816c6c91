// The configuration record and the release server's URL layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/release/source.hpp"

namespace vintaro_launcher::config {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:8091";
inline constexpr const char* DEFAULT_CHANNEL = "dev";

struct Config {
  std::string base_url = DEFAULT_BASE_URL;
  std::string channel = DEFAULT_CHANNEL;
  bool allow_self_update = true;
  long long poll_seconds = 60;
  std::string update_pubkey;
  std::string update_pubkey_next;
  fs::path install_dir;   // default_install_dir(), set by make_default()
  std::string platform;   // detect_platform(), set by make_default()
  std::optional<fs::path> source_path;
  // Set when a packaged launcher cannot read the configuration packed into
  // it (a damaged bundle, a missing or unreadable config.example.toml): its
  // packed key is lost, so no manifest is fetched (Source::refuse_reason).
  std::string refuse_reason;
  // Files an update fetches at once, 1 to 16 (`parallel_downloads` of
  // [update]); 1 fetches them one after another in plan order.
  int parallel_downloads = release::DEFAULT_PARALLEL_DOWNLOADS;
  // Bytes per second all transfers of an update take together
  // (`max_download_rate` of [update]); 0 leaves them unlimited.
  std::uint64_t max_download_rate = 0;
  // Downloads over HTTP/2 where an HTTPS server offers it (`http2` of
  // [update]); HTTP/1.1 on kept-alive connections otherwise.
  bool http2 = false;
  // Servers with base_url's layout tried after it, in order (`mirrors` of
  // [update]).
  std::vector<std::string> mirrors;

  // A record with every default computed now.
  static Config make_default();

  // The release layer's view of this record.
  release::Source source() const;

  std::vector<std::string> update_pubkeys() const;
  std::string manifest_url() const;
  std::string manifest_sig_url() const;
  std::string payload_url(const std::string& rel) const;
  std::string launcher_download_url(const std::string& rel) const;
};

// The first candidate file that exists, over the defaults; files are never
// merged. In packaged mode a file without `pubkey` keeps the packed `pubkey`
// and `pubkey_next` (those of load_baked()). The packed configuration is read
// from the executable's own bundle, in memory (runmode::packed_file), and
// named by its unpacked copy.
Config load(const std::optional<std::string>& explicit_path = std::nullopt);
// The configuration packed into this executable (development mode: the
// project's config.example.toml).
Config load_baked();

// Which file the configuration came from, for a person (the log, --check's
// standard error), in `lang`: a line naming the file `used` was read from
// (or saying that none was), and, when `packed` is given (a packaged
// launcher's own configuration) and the file used is another one that
// leaves the packed server aside, a line that says so: files are never
// merged, so a launcher.toml that sets only install_dir also drops the
// packed server.
std::vector<std::string> source_lines(const Config& used, const Config* packed, const std::string& lang);

std::vector<fs::path> _candidate_paths(const std::optional<std::string>& explicit_path);
fs::path _bundle_root();

// Whether files that lie beside the executable may configure it. A packaged
// launcher on Windows that was saved from the internet (marked so by the
// browser), or that runs from the user's Downloads folder, ignores them: that
// folder holds whatever any web page chose to download, and a
// launcher.toml there could name another server and key. Paths are UTF-8.
bool _beside_executable_trusted(bool packaged, bool windows, const std::string& exe_dir,
                                const std::optional<std::string>& downloads, bool marked_from_internet);
void _apply_toml(Config& cfg, const fs::path& path);
// The same for a file's text; `name` names it in parse errors.
void _apply_toml_text(Config& cfg, const std::string& text, const fs::path& name);
// Why text cannot serve as a configuration file (not UTF-8, not TOML), in
// Portuguese, or nullopt when it can.
std::optional<std::string> _toml_problem(const std::string& text);

// A rate as the configuration writes it: a whole or decimal number of bytes
// per second, optionally followed (after blanks) by K, M or G (powers of
// 1024, in either case, with an optional "B" or "iB" after it): "2M",
// "512 KiB", "1.5m", "250000". nullopt for anything else (a sign, an
// unknown unit, no digits, more than 2^63).
std::optional<std::uint64_t> _parse_rate(const std::string& text);

}  // namespace vintaro_launcher::config
