#include "support/net_servers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vintaro_launcher/release/manifest.hpp"

namespace vintaro_nettest {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Waits up to 20 s for `pred`, which reads what the child wrote.
template <typename Pred>
void wait_for(Pred pred, ChildProcess& child, const std::string& what) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return;
    if (!child.alive()) throw std::runtime_error(what + ": server process ended early");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error(what + ": server did not start");
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

bool ChildProcess::alive() {
  int status;
  return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
}

StaticServer::StaticServer(const fs::path& root) {
  const fs::path out = work_ / "server.out";
  proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                               root.string()},
      out);
  static const std::regex port_re("port ([0-9]+)");
  wait_for(
      [&] {
        std::smatch m;
        std::string text = read_file(out);
        if (!std::regex_search(text, m, port_re)) return false;
        port_ = std::stoi(m[1]);
        return true;
      },
      *proc_, "http.server");
}

std::string StaticServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

FaultServer::FaultServer(std::pair<fs::path, fs::path> tls) : tls_(!tls.first.empty()) {
  const fs::path port_file = work_ / "port";
  std::vector<std::string> argv{"python3",
                                std::string(VINTARO_TESTS_DIR) + "/support/fault_server.py",
                                "--port-file",
                                port_file.string(),
                                "--log",
                                (work_ / "requests.jsonl").string()};
  if (tls_) {
    argv.insert(argv.end(), {"--tls", tls.first.string(), tls.second.string()});
  }
  proc_ = std::make_unique<ChildProcess>(argv, work_ / "server.out");
  wait_for(
      [&] {
        if (!fs::exists(port_file)) return false;
        port_ = std::stoi(read_file(port_file));
        return true;
      },
      *proc_, "fault_server.py");
}

std::string FaultServer::url(const std::string& path) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + path;
}

std::vector<RecordedRequest> FaultServer::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream in(read_file(work_ / "requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    RecordedRequest r;
    r.line = j["line"];
    r.path = j["path"];
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(r));
  }
  return out;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& h : headers) {
    if (lower(h.first) == lower(name)) return true;
  }
  return false;
}

std::string pattern(std::size_t n, std::size_t start) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((start + i) % 251);
  return s;
}

std::string sha256_hex(const std::string& data) { return vintaro_launcher::manifest::sha256_hex(data); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace vintaro_nettest
