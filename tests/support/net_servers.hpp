// Local HTTP(S) servers for the transport tests: a static file server and the
// fault-injecting server (fault_server.py). Both listen on 127.0.0.1 only and
// are stopped when their object is destroyed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/local_server.hpp"
#include "support/test_support.hpp"

namespace vintaro_nettest {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed on destruction.
using ScratchDir = vtest::TempDir;

// python3 -m http.server serving `root`.
class StaticServer {
 public:
  explicit StaticServer(const fs::path& root);
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  ScratchDir work_;
  std::unique_ptr<vtest::LocalServer> proc_;
  int port_ = 0;
};

struct RecordedRequest {
  std::string line;  // request line, e.g. "GET /x HTTP/1.1"
  std::string path;
  int peer = 0;  // the client's port: requests on one connection share it
  std::vector<std::pair<std::string, std::string>> headers;
  // First value of a header (case-insensitive name), or "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// tests/support/fault_server.py; with tls = {cert, key} it speaks HTTPS.
class FaultServer {
 public:
  explicit FaultServer(std::pair<fs::path, fs::path> tls = {});
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>" (https://localhost:<port>/... with TLS).
  std::string url(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;
  // The bytes an endless body sent to the request whose path contains
  // `path_part`, once its client left (waits up to 20 s for that; -1 when
  // it never came).
  long long bytes_sent(const std::string& path_part) const;

 private:
  ScratchDir work_;
  std::unique_ptr<vtest::LocalServer> proc_;
  bool tls_ = false;
  int port_ = 0;
};

// Byte i of the fault server's bodies is i % 251.
std::string pattern(std::size_t n, std::size_t start = 0);

// SHA-256 of data as lower-case hex, computed by the openssl command line
// rather than by the digest code the downloads under test use.
std::string sha256_hex(const std::string& data);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& data);

// Sets an environment variable for the life of the object, then restores it.
struct EnvVar : vtest::ScopedEnv {
  EnvVar(const std::string& name, const std::string& value) : vtest::ScopedEnv(name, value) {}
};

}  // namespace vintaro_nettest
