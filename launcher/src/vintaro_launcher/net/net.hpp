// HTTP(S) access to the release server and the verified download.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/net/errors.hpp"

namespace vintaro_launcher::net {

namespace fs = std::filesystem;

inline constexpr const char* USER_AGENT = "VintaroLauncher";
inline constexpr int TIMEOUT = 30;            // seconds: connecting, and every single wait for data
inline constexpr std::size_t BLOCK = 262144;  // bytes per read of a download

// An open reply with a 2xx status whose body is read in blocks.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  // A header of the final reply (case-insensitive name), or nullopt.
  virtual std::optional<std::string> header(const std::string& name) const = 0;
  // Reads up to n bytes into buf, waiting until n bytes arrived or the body
  // ended; 0 means the body ended. Throws BodyError.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  virtual void close() = 0;
};

// True when the URL's host is the local machine (textual test, nothing is
// resolved). A URL whose authority cannot be parsed is not local.
bool host_is_local(const std::string& url);
bool is_remote(const std::string& url);
void _require_secure(const std::string& url);

std::unique_ptr<Response> _open(const std::string& url, bool no_cache = false);
std::string get_bytes(const std::string& url, bool no_cache = false);
std::string bust(const std::string& url);
nlohmann::ordered_json get_json(const std::string& url);

// Download progress: bytes read so far, expected total (absent when unknown).
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

struct DownloadOptions {
  std::optional<std::string> expected_sha256;
  std::optional<std::uint64_t> expected_size;
  DownloadProgress progress;
};

// Streams url to dest through dest + ".part", verifies size then digest and
// renames over dest. dest is replaced only by verified content.
void download(const std::string& url, const fs::path& dest, const DownloadOptions& opts = {});

// Tests only: shortens the connect and per-wait timeout (TIMEOUT otherwise).
// A zero or negative value restores TIMEOUT.
void _set_timeout_for_tests(std::chrono::milliseconds timeout);

}  // namespace vintaro_launcher::net
