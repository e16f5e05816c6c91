/*
 * Starts a LocalServer's server as a forked child, with its output in launch.output and the proxy
 * variables dropped, then polls every 50 ms for its port. alive() and stop() both reap the child
 * with waitpid and set pid_ to -1, so the destructor's stop() does nothing for a child already
 * reaped. host_path hands paths on unchanged, and run_host defers to proc::run_capture.
 */
#include "support/local_server.hpp"

#include "vintaro_launcher/os/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vtest {

LocalServer::LocalServer(const ServerLaunch& launch) {
  std::vector<std::string> args = launch.argv;
  std::vector<std::string> envs;
  // An entry is dropped when the text before its '=' is one of the six proxy names; an entry
  // without '=' is compared whole.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool proxy = false;
    for (const char* p : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      proxy = proxy || name == p;
    if (!proxy) envs.push_back(entry);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string output = launch.output.string();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execvpe(argv[0], argv.data(), envp.data());
    // 127 marks a failed exec; the parent then finds the child gone and throws "ended early".
    _exit(127);
  }
  const std::string what = launch.argv.size() > 1 ? launch.argv[1] : launch.argv.at(0);
  // 400 polls of 50 ms make the 20 s limit.
  for (int i = 0; i < 400; ++i) {
    port_ = reported_port(launch);
    if (port_ > 0) return;
    if (!alive()) {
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
  int status;
  // 0 means still running; any other result means it was reaped just now or cannot be waited for.
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;  // ended, and reaped just now
  return false;
}

void LocalServer::stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGTERM);
  int status;
  // 100 polls of 20 ms give the 2 s grace before SIGKILL; a waitpid error other than EINTR means
  // there is nothing left to reap.
  for (int i = 0; i < 100; ++i) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

std::string host_path(const fs::path& p) { return p.string(); }

HostResult run_host(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto r = vintaro_launcher::proc::run_capture(argv, limit);
  if (r.timed_out) throw std::runtime_error(argv.at(0) + " did not end in time");
  return {r.exit_code, r.out, r.err};
}

}  // namespace vtest
