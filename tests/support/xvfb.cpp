#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vapptest {

namespace fs = std::filesystem;

namespace {
bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path cand = fs::path(p.substr(start, end - start)) / prog;
    if (access(cand.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}
// The process id an X server wrote into its lock file, or -1.
pid_t lock_owner(const std::string& lock) {
  std::ifstream in(lock);
  long pid = -1;
  if (!(in >> pid)) return -1;
  return static_cast<pid_t>(pid);
}
}  // namespace

Xvfb::Xvfb(int dpi) {
  if (!on_path("Xvfb")) {
    why_ = "Xvfb is not installed";
    return;
  }
  for (int n = 90; n < 190; ++n) {
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists(lock) || fs::exists(sock)) continue;
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // Nothing else of the test's goes with the server: a lock held
      // through an inherited descriptor would outlive the test with it.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      std::string disp = ":" + std::to_string(n);
      if (dpi > 0) {
        const std::string d = std::to_string(dpi);
        execlp("Xvfb", "Xvfb", disp.c_str(), "-screen", "0", "2560x1600x24", "-dpi", d.c_str(), "-noreset", "-nolisten",
               "tcp",
               static_cast<char*>(nullptr));
      }
      execlp("Xvfb", "Xvfb", disp.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      // The display is ours when the lock names our server: two tests that
      // start at once may both try a number, and the loser's parent sees
      // the winner's socket too.
      if (fs::exists(sock) && lock_owner(lock) == pid) {
        pid_ = pid;
        number_ = n;
        return;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // lost a race for this number
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid_ < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  why_ = "Xvfb did not start";
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vapptest
