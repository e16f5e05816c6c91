// Where a release comes from and where it goes: the release server's layout
// for one channel and platform, the keys that vouch for its manifest, and the
// install directory. The launcher's configuration hands one of these to the
// release layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vintaro_launcher::release {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_PARALLEL_DOWNLOADS = 8;
inline constexpr int MAX_PARALLEL_DOWNLOADS = 16;

struct Source {
  std::string base_url;
  std::string channel;
  std::string platform;
  std::string pubkey;       // current key (Base64); empty: no signature is asked for
  std::string pubkey_next;  // the next key, accepted too while keys roll over
  fs::path install_dir;
  std::string refuse_reason;  // not empty: every fetch is refused, with this reason
  // How many files an update fetches at once (1: one after another, in plan
  // order); values outside 1..MAX_PARALLEL_DOWNLOADS count as the nearest.
  int parallel_downloads = DEFAULT_PARALLEL_DOWNLOADS;
  // Bytes per second that all transfers of an update take together; 0: no cap.
  std::uint64_t max_download_rate = 0;
  // Downloads over HTTP/2 where an HTTPS server offers it.
  bool http2 = false;
  // Further servers with base_url's layout, tried after it in this order.
  std::vector<std::string> mirrors;
  // This installation's own draw in [0, 1) for staged releases, kept from
  // run to run; asked only when an installed game meets a staged release.
  // Unset, or nullopt: every release is offered.
  std::function<std::optional<double>()> rollout_draw;
  // Told, for the log, each server left out of the run and why.
  std::function<void(const std::string&)> note;

  // This source with another server in base_url's place.
  Source on(const std::string& base) const;

  // The configured keys, current first; empty ones left out.
  std::vector<std::string> pubkeys() const;

  // <base>/<channel>/<platform>/manifest.json, its ".sig", payload/<rel> and
  // <rel>, each segment of rel percent-encoded (all but A-Z a-z 0-9 - . _ ~).
  std::string manifest_url() const;
  std::string manifest_sig_url() const;
  std::string payload_url(const std::string& rel) const;
  std::string launcher_download_url(const std::string& rel) const;
  // <base>/store/<hh>/<hex>: an object of the release store (store.hpp),
  // shared by every channel and platform.
  std::string store_url(const std::string& hex) const;
};

}  // namespace vintaro_launcher::release
