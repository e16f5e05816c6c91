// A local static release server (python3, 127.0.0.1, port picked by the OS)
// and helpers to run launcher executables with captured output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/local_server.hpp"
#include "support/test_support.hpp"

namespace vselftest {

namespace fs = std::filesystem;

class ReleaseServer {
 public:
  // hold_after >= 0: the (hold_after+1)-th manifest request waits, after
  // creating hold_dir/held, until hold_dir/release exists.
  // cut_manifest: every manifest reply breaks off in the middle of its body.
  explicit ReleaseServer(const fs::path& root, int hold_after = -1, const fs::path& hold_dir = {},
                         bool cut_manifest = false);
  // With further options of release_server.py ("--ranges", "--delay-ms", ...).
  ReleaseServer(const fs::path& root, const std::vector<std::string>& options);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  int port() const { return server_->port(); }
  std::string base_url() const;
  // Request lines received so far ("GET /dev/linux/manifest.json?_=... HTTP/1.1").
  std::vector<std::string> requests() const;
  // Body bytes sent so far, in all.
  std::uint64_t bytes_sent() const;

 private:
  vtest::TempDir work_;  // port file, request log and output
  std::unique_ptr<vtest::LocalServer> server_;
};

struct ProgramResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// A program started with exactly `env`, both output streams captured.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return pid_; }
  // Reads both streams to their end and waits for the process.
  ProgramResult wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
};

ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// This process's environment without proxies and with a neutral locale
// (LANG=C.UTF-8, no LANGUAGE, LC_ALL or LC_MESSAGES), with changes (nullopt
// removes a variable).
std::map<std::string, std::string> env_with(const std::map<std::string, std::optional<std::string>>& changes);

std::string sha256_hex(const std::string& data);

// Writes a schema-1 manifest (no game files unless given) to
// root/<channel>/<platform>/manifest.json.
void write_release(const fs::path& root, const std::string& channel, const std::string& platform,
                   const nlohmann::ordered_json& manifest);
nlohmann::ordered_json make_manifest(const std::string& game_version, const nlohmann::ordered_json& launcher,
                                     const nlohmann::ordered_json& files = nlohmann::ordered_json::array());

// A launcher.toml for a local release server, channel "dev".
std::string launcher_toml(const std::string& base_url, const fs::path& install_dir, const std::string& pubkey = "",
                          bool allow_self_update = true);

// Waits (up to `seconds`) until the path exists.
bool wait_for_path(const fs::path& p, double seconds);

}  // namespace vselftest
