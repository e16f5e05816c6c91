// Under Wine a Windows program can start a Linux program (CreateProcessW of
// its Unix path), but gets no handle that waits for it or reads its exit
// status. So every host program runs under /bin/sh, which records its
// process id, output and exit status in files the test reads back, and a
// server is stopped with kill(1) and watched through /proc.
#include "support/local_server.hpp"

#include <windows.h>

#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace vtest {

namespace {

// Starts /bin/sh -c script with the given positional parameters; does not wait.
void start_sh(const std::string& script, const std::vector<std::string>& params) {
  std::vector<std::string> argv{"sh", "-c", script, "sh"};
  argv.insert(argv.end(), params.begin(), params.end());
  std::wstring line = vintaro_launcher::platform::utf8_to_wide(vintaro_launcher::proc::windows_command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start /bin/sh (error " + std::to_string(GetLastError()) + ")");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// The proxy variables of this environment are not handed on.
constexpr const char* NO_PROXY_VARS = "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy; ";

}  // namespace

std::string host_path(const fs::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  static const auto fn =
      reinterpret_cast<Fn>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (!fn) throw std::runtime_error("host programs are reached through Wine only");
  const fs::path full = fs::absolute(p);
  char* name = fn(full.c_str());
  if (!name) throw std::runtime_error("no Unix name for " + vintaro_launcher::platform::path_to_utf8(full));
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

HostResult run_host(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  TempDir work;
  const fs::path out = work / "out", err = work / "err", status = work / "status";
  std::vector<std::string> params{host_path(out), host_path(err), host_path(status)};
  params.insert(params.end(), argv.begin(), argv.end());
  start_sh(std::string(NO_PROXY_VARS) +
               "o=$1 e=$2 s=$3; shift 3; \"$@\" > \"$o\" 2> \"$e\" < /dev/null; echo $? > \"$s.part\"; "
               "mv \"$s.part\" \"$s\"",
           params);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(status)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(argv.at(0) + " did not end in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {std::stoi(server_file_text(status)), server_file_text(out), server_file_text(err)};
}

LocalServer::LocalServer(const ServerLaunch& launch) {
  TempDir work;
  const fs::path pid_file = work / "pid";
  std::vector<std::string> params{host_path(pid_file), host_path(launch.output)};
  params.insert(params.end(), launch.argv.begin(), launch.argv.end());
  start_sh(std::string(NO_PROXY_VARS) +
               "p=$1 o=$2; shift 2; echo $$ > \"$p.part\"; mv \"$p.part\" \"$p\"; "
               "exec \"$@\" > \"$o\" 2>&1 < /dev/null",
           params);
  const std::string what = launch.argv.size() > 1 ? launch.argv[1] : launch.argv.at(0);
  for (int i = 0; i < 400; ++i) {
    if (pid_ <= 0 && fs::exists(pid_file)) pid_ = std::stol(server_file_text(pid_file));
    port_ = reported_port(launch);
    if (port_ > 0 && pid_ > 0) return;
    if (pid_ > 0 && !alive()) {
      stop();
      throw std::runtime_error(what + ": server process ended early: " + server_file_text(launch.output));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  throw std::runtime_error(what + ": server did not start");
}

LocalServer::~LocalServer() { stop(); }

bool LocalServer::alive() {
  if (pid_ <= 0) return false;
  // Ended (or a zombie that nobody reaps here): state Z, or no entry at all.
  const std::string stat = server_file_text(fs::path(L"Z:\\proc") / std::to_string(pid_) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X') {
    pid_ = -1;
    return false;
  }
  return true;
}

void LocalServer::stop() {
  if (!alive()) return;
  const std::string pid = std::to_string(pid_);
  start_sh("kill -TERM $1; sleep 2; kill -KILL $1 2>/dev/null", {pid});
  for (int i = 0; i < 150 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_ = -1;
}

}  // namespace vtest
