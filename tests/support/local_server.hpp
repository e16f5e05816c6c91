// The one way the tests start a local server: a child process started with
// an argument vector that reports the port it listens on, stopped and reaped
// when its object goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vtest {

namespace fs = std::filesystem;

struct ServerLaunch {
  std::vector<std::string> argv;  // argv[0] is a path or a name looked up in PATH
  fs::path output;                // receives the server's standard output and error
  // The server writes its port into this file once it listens; without
  // one, the port is read from "port <n>" in its output.
  std::optional<fs::path> port_file;
};

class LocalServer {
 public:
  // Starts the server without the proxy variables of this environment and
  // waits (up to 20 s) for its port. Throws std::runtime_error, with the
  // server stopped, when it ends early or reports no port.
  explicit LocalServer(const ServerLaunch& launch);
  // SIGTERM, then SIGKILL when it is still there after 2 s; always reaped.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }

 private:
  bool alive();
  void stop();

  long pid_ = -1;
  int port_ = 0;
};

// Shared by the two hosts' LocalServer: a file's bytes ("" when it cannot be
// read), and the port the server reported so far, or 0.
std::string server_file_text(const fs::path& p);
int reported_port(const ServerLaunch& launch);

// The local servers and the command-line tools the tests use (python3,
// openssl, curl) are Linux programs. Where the tests themselves run as
// Windows programs under Wine, they start those through Wine's Unix side:
// the paths handed to them are the Unix names of the files.

// The name under which the host's own programs reach p.
std::string host_path(const fs::path& p);

struct HostResult {
  int exit_code = -1;
  std::string out, err;
};
// Runs a host program (argv[0] looked up in PATH) to its end, with no
// input; both output streams captured. Throws std::runtime_error when it
// did not end within `limit`.
HostResult run_host(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace vtest
