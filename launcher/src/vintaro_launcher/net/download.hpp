// The verified download: a file from the release server replaces its
// target only once its size and digest are the expected ones.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/net/rate.hpp"

namespace vintaro_launcher::net {

namespace fs = std::filesystem;

// Download progress: bytes read so far, expected total (absent when unknown).
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// A transfer ended because its owner asked it to stop (a paused update):
// not a failure. The ".part" keeps what arrived, to be continued.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrompido"; }
};

struct DownloadOptions {
  std::optional<std::string> expected_sha256;
  std::optional<std::uint64_t> expected_size;
  DownloadProgress progress;
  // Mode 0755 for the file, given to the ".part" before the rename, so that
  // the file never stands at dest without it.
  bool executable = false;
  // A cap the transfer shares with others: reads are then at most
  // rate->quantum() bytes, each followed by the wait the cap asks for.
  RateLimit* rate = nullptr;
  // Asked before every read and during the cap's waits: true ends the
  // transfer with Interrupted.
  std::function<bool()> interrupted;
};

// Streams url to dest through dest + ".part", verifies size then digest and
// renames over dest. dest is replaced only by verified content. The ".part"
// is never opened through a symbolic link standing in its place. With an
// expected size, no more than that size + 1 bytes are read: a longer body
// (or a Content-Length above it) fails as size_mismatch.
//
// With an expected digest, a ".part" that an interrupted attempt left (a
// regular file with one link, holding fewer bytes than the expected size)
// is resumed: its bytes are read back into the digest and only the rest is
// asked for ("Range: bytes=<size>-"). A 206 whose Content-Range continues
// exactly there is appended; a 200 replaces the ".part"; any other range and
// a 416 start over with a plain request. Progress counts the kept bytes as
// read. Without a digest nothing is resumed. A resumed reply that is refused
// (another range, a length past the expected size) removes the ".part", and
// so does a file that fails the size or digest check: only a body cut off
// midway leaves one for the next attempt. The ".part" is always a file of
// its own, never one with another link (os/files.hpp).
void download(const std::string& url, const fs::path& dest, const DownloadOptions& opts = {});
// The same through `client`.
void download(const Client& client, const std::string& url, const fs::path& dest, const DownloadOptions& opts = {});

namespace detail {
// True when a 206 reply's Content-Range ("bytes <first>-<last>/<length>")
// holds exactly the rest of a file from `offset`: first == offset and
// last + 1 == length, and length == expected_size when one is given.
bool range_continues(const std::optional<std::string>& content_range, std::uint64_t offset,
                     std::optional<std::uint64_t> expected_size);
// True when a 206 reply's Content-Range holds exactly the bytes first..last
// (both included) of a longer file.
bool range_is(const std::optional<std::string>& content_range, std::uint64_t first, std::uint64_t last);
}  // namespace detail

}  // namespace vintaro_launcher::net
