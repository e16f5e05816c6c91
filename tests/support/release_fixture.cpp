/*
 * Fixtures for running launcher executables against a local release server. ReleaseServer starts
 * release_server.py through vtest::LocalServer and reads back its request log. Program forks a
 * child with an exact environment and pipes for stdout and stderr, and run_program starts one and
 * waits for it. env_with builds the environment those programs get, and the release helpers write
 * manifests and launcher.toml text for a test tree. A Program that is not waited on is killed with
 * SIGKILL and reaped by its destructor.
 */
#include "support/release_fixture.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"
#include "vintaro_launcher/release/manifest.hpp"

extern char** environ;

namespace vselftest {

namespace {

// The pointers aim into v's strings, so v must outlive the result and stay unchanged; the trailing
// nullptr ends the array as execve requires.
std::vector<char*> cvec(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Only the variables in env reach the child, and argv[0] must be a path, since execve does no PATH
// lookup. A stream whose fd pointer is null goes to /dev/null; otherwise the parent keeps the
// pipe's read end.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int* out_fd,
            int* err_fd) {
  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  // O_CLOEXEC keeps these pipe ends out of the exec'd program; dup2 onto 1 and 2 clears that flag
  // on the copies the child uses.
  if (out_fd && pipe2(outp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (err_fd && pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = argv;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  auto a = cvec(args);
  auto e = cvec(envs);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(out_fd ? outp[1] : devnull, 1);
    dup2(err_fd ? errp[1] : devnull, 2);
    execve(a[0], a.data(), e.data());
    // 127 marks a failed exec, and wait() reports it as status 127.
    _exit(127);
  }
  if (out_fd) {
    // Closing the parent's write end is what lets wait() see end-of-file once the child exits.
    close(outp[1]);
    *out_fd = outp[0];
  }
  if (err_fd) {
    close(errp[1]);
    *err_fd = errp[0];
  }
  return pid;
}

}  // namespace

// ---------------------------------------------------------------- server

namespace {

// Hold options are added only when hold_after is 0 or more: hold_after 0 gives "--hold-after 0
// --hold-dir <dir>", and -1 ignores hold_dir.
std::vector<std::string> server_options(int hold_after, const fs::path& hold_dir, bool cut_manifest) {
  std::vector<std::string> options;
  if (hold_after >= 0) options = {"--hold-after", std::to_string(hold_after), "--hold-dir", hold_dir.string()};
  if (cut_manifest) options.push_back("--cut-manifest");
  return options;
}

}  // namespace

ReleaseServer::ReleaseServer(const fs::path& root, int hold_after, const fs::path& hold_dir, bool cut_manifest)
    : ReleaseServer(root, server_options(hold_after, hold_dir, cut_manifest)) {}

// The port file in work_ makes LocalServer read the port from that file rather than from the
// server's output.
ReleaseServer::ReleaseServer(const fs::path& root, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (vtest::source_dir() / "tests/support/release_server.py").string(),
                                "--root",
                                root.string(),
                                "--port-file",
                                (work_ / "port").string(),
                                "--log",
                                (work_ / "requests.log").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  server_ = std::make_unique<vtest::LocalServer>(
      vtest::ServerLaunch{.argv = argv, .output = work_ / "server.out", .port_file = work_ / "port"});
}

ReleaseServer::~ReleaseServer() = default;

std::string ReleaseServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(work_ / "requests.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads the first number in requests.log.sent; n stays 0 while the file is missing or holds no
// number.
std::uint64_t ReleaseServer::bytes_sent() const {
  std::ifstream in(work_ / "requests.log.sent");
  std::uint64_t n = 0;
  in >> n;
  return n;
}

// ---------------------------------------------------------------- programs

Program::Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_ = start(argv, env, &out_, &err_);
}

// Killing before wait() means the read loop ends once the pipes close, and the child is still
// reaped.
Program::~Program() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
}

ProgramResult Program::wait() {
  ProgramResult r;
  // Both pipes are drained together so that a child filling one pipe cannot block while the other
  // is being read.
  struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // Reaps only after both streams close; EINTR restarts the wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Program p(argv, env);
  return p.wait();
}

std::map<std::string, std::string> env_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped, and for a repeated name emplace keeps the first value.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.erase(proxy);
  // The launcher's texts for a person follow the locale: the programs see a
  // neutral one (so Brazilian Portuguese) unless a test asks for another.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.erase(var);
  env["LANG"] = "C.UTF-8";
  // Changes are applied last, so a test can override LANG or put a removed variable back.
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  return env;
}

// ---------------------------------------------------------------- releases

std::string sha256_hex(const std::string& data) { return vintaro_launcher::manifest::sha256_hex(data); }

// ordered_json keeps insertion order, so the dumped keys appear as written here; the game part is
// fixed to channel dev, platform linux and launch "game".
nlohmann::ordered_json make_manifest(const std::string& game_version, const nlohmann::ordered_json& launcher,
                                     const nlohmann::ordered_json& files) {
  nlohmann::ordered_json game = {{"version", game_version}, {"channel", "dev"}, {"platform", "linux"},
                                 {"launch", "game"},        {"launch_args", nlohmann::ordered_json::array()},
                                 {"files", files}};
  return {{"schema", 1},
          {"generated_at", "2026-01-01T00:00:00Z"},
          {"game", game},
          {"launcher", launcher},
          {"min_protocol_version", 1}};
}

void write_release(const fs::path& root, const std::string& channel, const std::string& platform,
                   const nlohmann::ordered_json& manifest) {
  fs::path dir = root / channel / platform;
  // Missing channel and platform directories are created first.
  fs::create_directories(dir);
  vintaro_launcher::manifest::dump(manifest, dir / "manifest.json");
}

// Each value is placed between double quotes as given, with no escaping.
std::string launcher_toml(const std::string& base_url, const fs::path& install_dir, const std::string& pubkey,
                          bool allow_self_update) {
  std::string out = "[update]\n";
  out += "base_url = \"" + base_url + "\"\n";
  out += "channel = \"dev\"\n";
  out += std::string("allow_self_update = ") + (allow_self_update ? "true" : "false") + "\n";
  out += "pubkey = \"" + pubkey + "\"\n";
  out += "[paths]\ninstall_dir = \"" + install_dir.string() + "\"\n";
  return out;
}

bool wait_for_path(const fs::path& p, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Polls every 10 ms. The error_code overload makes a failing check count as "not yet" instead of
  // throwing, and a deadline of 0 seconds returns false without checking.
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(p, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vselftest
