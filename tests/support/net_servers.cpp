/*
 * Starts the python3 static server and fault_server.py through vtest::LocalServer and reads back
 * the fault server's logs in work_: requests.jsonl, one JSON object per line for the requests, and
 * requests.jsonl.sent, with the bytes sent per path. Paths given to the servers and to openssl go
 * through vtest::host_path, so they also hold where the host's programs see other file names.
 * pattern and sha256_hex give tests the expected bodies and digests.
 */
#include "support/net_servers.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace vintaro_nettest {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

StaticServer::StaticServer(const fs::path& root) {
  // Port 0 lets the OS pick a free port. With no port file, LocalServer reads the port from the
  // "port <n>" that http.server prints, and -u keeps Python's output unbuffered so that line
  // reaches server.out while the server runs.
  proc_ = std::make_unique<vtest::LocalServer>(vtest::ServerLaunch{
      .argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", vtest::host_path(root)},
      .output = work_ / "server.out",
      .port_file = std::nullopt});
  port_ = proc_->port();
}

std::string StaticServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// tls_ depends only on the certificate path; the key path is passed along only with it.
FaultServer::FaultServer(std::pair<fs::path, fs::path> tls) : tls_(!tls.first.empty()) {
  const fs::path port_file = work_ / "port";
  std::vector<std::string> argv{"python3",
                                std::string(VINTARO_TESTS_DIR) + "/support/fault_server.py",
                                "--port-file",
                                vtest::host_path(port_file),
                                "--log",
                                vtest::host_path(work_ / "requests.jsonl")};
  if (tls_) {
    argv.insert(argv.end(), {"--tls", vtest::host_path(tls.first), vtest::host_path(tls.second)});
  }
  proc_ = std::make_unique<vtest::LocalServer>(
      vtest::ServerLaunch{.argv = argv, .output = work_ / "server.out", .port_file = port_file});
  port_ = proc_->port();
}

std::string FaultServer::url(const std::string& path) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + path;
}

// Rereads the whole log on each call. Empty lines are skipped; any other line must be complete
// JSON with line, path and headers, or parse throws. Headers are [name, value] pairs, kept in
// order with duplicates.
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
    r.peer = j.value("peer", 0);
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(r));
  }
  return out;
}

// Polls every 50 ms for up to 20 s, rereading the whole file each time, and returns the sent count
// of the first complete line whose path contains path_part.
long long FaultServer::bytes_sent(const std::string& path_part) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::error_code ec;
    if (fs::exists(work_ / "requests.jsonl.sent", ec)) {
      std::istringstream in(read_file(work_ / "requests.jsonl.sent"));
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        // A line still being written is not complete JSON yet.
        if (j.is_discarded()) continue;
        if (j["path"].get<std::string>().find(path_part) != std::string::npos) return j["sent"].get<long long>();
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names are compared lower-cased, so "content-length" finds "Content-Length"; the first match
    // wins.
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
  // With start 250 the bytes run 250, 0, 1, ..., so a start offset builds a body that resumes
  // mid-pattern.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((start + i) % 251);
  return s;
}

std::string sha256_hex(const std::string& data) {
  // Each distinct content runs openssl only once; the mutex also guards the single scratch input
  // file, which every uncached call overwrites.
  static std::mutex mu;
  static std::map<std::string, std::string> known;  // content -> digest: one process per content
  std::lock_guard lock(mu);
  if (auto it = known.find(data); it != known.end()) return it->second;
  static vtest::TempDir scratch;
  const fs::path in = scratch / "digest-input";
  write_file(in, data);
  const auto r = vtest::run_host({"openssl", "dgst", "-sha256", "-r", vtest::host_path(in)}, std::chrono::seconds(30));
  // "-r" prints "<64 hex digits> *<file>".
  if (r.exit_code != 0 || r.out.size() < 64) throw std::runtime_error("openssl dgst failed: " + r.err);
  // The first 64 characters of the output are the hex digest.
  return known[data] = r.out.substr(0, 64);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  // Truncates an existing file; write errors are not reported.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace vintaro_nettest
