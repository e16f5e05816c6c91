// The verified download: a file from the release server replaces its
// target only once its size and digest are the expected ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vintaro_launcher/net/http.hpp"

namespace vintaro_launcher::net {

namespace fs = std::filesystem;

// Download progress: bytes read so far, expected total (absent when unknown).
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

struct DownloadOptions {
  std::optional<std::string> expected_sha256;
  std::optional<std::uint64_t> expected_size;
  DownloadProgress progress;
  // Mode 0755 for the file, given to the ".part" before the rename, so that
  // the file never stands at dest without it.
  bool executable = false;
};

// Streams url to dest through dest + ".part", verifies size then digest and
// renames over dest. dest is replaced only by verified content. The ".part"
// is opened afresh, never through a symbolic link standing in its place. With
// an expected size, no more than that size + 1 bytes are read: a longer body
// (or a Content-Length above it) fails as size_mismatch.
void download(const std::string& url, const fs::path& dest, const DownloadOptions& opts = {});
// The same through `client`.
void download(const Client& client, const std::string& url, const fs::path& dest, const DownloadOptions& opts = {});

}  // namespace vintaro_launcher::net
