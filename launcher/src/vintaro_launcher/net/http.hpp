// HTTP(S) exchanges with the release server: one GET with its redirects,
// read as an open reply or as a whole body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/net/pace.hpp"

namespace vintaro_launcher::net {

namespace fs = std::filesystem;

inline constexpr const char* USER_AGENT = "VintaroLauncher";
inline constexpr int TIMEOUT = 30;            // seconds: connecting, the whole head, each body window (net/pace.hpp)
inline constexpr std::size_t BLOCK = 262144;  // bytes per read of a download
inline constexpr std::size_t MAX_CONNECTIONS = 8;  // exchanges open at once, by default

// How a client connects. The defaults are the launcher's own.
struct ClientOptions {
  // The limit for connecting and for the reply's whole head, and the window
  // of the body's floor rate (zero or less: TIMEOUT).
  std::chrono::milliseconds timeout{static_cast<long long>(TIMEOUT) * 1000};
  // The bytes a body must receive in every window (net/pace.hpp).
  std::uint64_t slow_floor = SLOW_FLOOR;
  // A PEM bundle trusted instead of the system's trust store.
  std::optional<fs::path> ca_file;
  // Exchanges open at once in the whole process, each on a connection of
  // its own (HTTP/1.1); a request waits for its turn before its clock runs.
  std::size_t max_connections = MAX_CONNECTIONS;
  // HTTP/2 when an HTTPS server offers it, with requests to one host
  // multiplexed on one connection; HTTP/1.1 otherwise.
  bool http2 = false;
};

// An open reply with a 2xx status whose body is read in blocks.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  // A header of the final reply (case-insensitive name), or nullopt.
  virtual std::optional<std::string> header(const std::string& name) const = 0;
  // The Content-Length when it is digits only and fits 64 bits, else nullopt.
  std::optional<std::uint64_t> content_length() const;
  // Reads up to n bytes into buf, waiting until n bytes arrived or the body
  // ended; 0 means the body ended. Throws BodyError.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  virtual void close() = 0;
};

// Requests made with one set of options. Every client of the process shares
// one connection pool (kept-alive connections, resumed TLS sessions, the
// trust store read once), so one client or many serve any number of
// threads at once.
class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  const ClientOptions& options() const { return options_; }

  // GET url, following redirects under the secure-transport rule; the reply
  // of a final 2xx status. Throws NetError (or ProtocolError for a reply
  // that is not HTTP). With range_from, the request asks for the bytes from
  // that offset on ("Range: bytes=<from>-") and a final 416 is returned as
  // a reply too; what the server sent (200, or 206 with its Content-Range)
  // is for the caller to judge. With range_last too, the request asks for
  // the bytes from range_from to range_last, both included
  // ("Range: bytes=<from>-<last>"): one range per request, which every
  // static server and CDN answers alike.
  std::unique_ptr<Response> open(const std::string& url, bool no_cache = false,
                                 std::optional<std::uint64_t> range_from = std::nullopt,
                                 std::optional<std::uint64_t> range_last = std::nullopt) const;
  // The whole body of open(url, no_cache), unchanged. With max_bytes, a body
  // (or a Content-Length) longer than that fails with NetError (too_large)
  // after reading at most max_bytes + 1 bytes. A body below the floor rate
  // fails with NetError (too_slow); other body failures stay BodyError.
  std::string get_bytes(const std::string& url, bool no_cache = false,
                        std::optional<std::size_t> max_bytes = std::nullopt) const;
  // The body parsed as JSON (member order kept); NetError when it is not JSON.
  nlohmann::ordered_json get_json(const std::string& url) const;

 private:
  ClientOptions options_;
};

// Ends the threads that drive the connection pools once no exchange is in
// flight (waiting for that); the next request starts them again, and kept
// connections stay. For a process about to fork() without exec().
void stop_idle_threads();

// A Content-Length header's value when it is digits only and fits 64 bits.
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& text);

// The Range header's value for open()'s range_from and range_last.
std::string range_value(std::uint64_t from, std::optional<std::uint64_t> last);

// The same with the default options.
std::unique_ptr<Response> _open(const std::string& url, bool no_cache = false);
std::string get_bytes(const std::string& url, bool no_cache = false,
                      std::optional<std::size_t> max_bytes = std::nullopt);
nlohmann::ordered_json get_json(const std::string& url);

// url with a one-time query parameter appended ("_=" and the wall-clock
// time in nanoseconds), which no cache on the way has seen.
std::string bust(const std::string& url);

}  // namespace vintaro_launcher::net
