// Running programs on POSIX systems.
#include "vintaro_launcher/os/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

// This process's environment, handed to children that inherit it.
extern char** environ;

namespace vintaro_launcher::proc {

namespace {

// The pointers point into argv's strings, so argv must outlive the result. The const_cast is
// needed because the spawn and exec calls take char* arrays. The trailing null ends the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// An environment as the exec family takes it: "NAME=value" strings and a
// null-terminated pointer array into them.
class EnvBlock {
 public:
  // A map yields the variables sorted by name, one "NAME=value" string each.
  explicit EnvBlock(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) strings_.push_back(k + "=" + v);
    // Pointers are taken only after every string is pushed, because push_back may reallocate
    // strings_ and move short strings' buffers.
    for (auto& e : strings_) ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
  }
  // The array stays valid only while this EnvBlock lives, so it must outlive the spawn or exec
  // call.
  char** data() { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};

// Starts argv detached (own session, standard streams on the null device).
bool spawn_detached_envp(const std::vector<std::string>& argv, char* const* envp) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID starts the child in a new session, outside the launcher's process group and
  // terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto args = c_argv(argv);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] when it contains no slash.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Collect it now if it already ended; a long-lived program is left alone.
  int status;
  waitpid(pid, &status, WNOHANG);
  return true;
}

}  // namespace

RunResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  if (argv.empty()) return r;
  int outp[2], errp[2];
  // O_CLOEXEC keeps the read ends out of the child; the dup2 copies on descriptors 1 and 2 do not
  // inherit the flag.
  if (pipe2(outp, O_CLOEXEC) != 0) return r;
  if (pipe2(errp, O_CLOEXEC) != 0) {
    close(outp[0]);
    close(outp[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETPGROUP with group 0 makes the child lead a group of its own pid, so kill(-pid) reaches it
  // and its descendants. Its signal mask is cleared, and SIGPIPE is reset to default in case this
  // process ignores it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends are closed at once; while they stay open, reads would never see end of
  // file.
  close(outp[1]);
  close(errp[1]);
  if (rc != 0) {
    close(outp[0]);
    close(errp[0]);
    return r;
  }
  r.started = true;

  // One deadline covers both reading the output and waiting for the exit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    // poll waits at most the time left, so the loop wakes when the deadline passes.
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read as well, so a closed pipe yields a read of 0 and is closed. A
      // descriptor set to -1 is ignored by poll.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  if (r.timed_out) {
    // The negative pid kills the whole process group, and the second call reaches the child
    // itself; the blocking waitpid then reaps it. exit_code stays -1.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return r;
  }
  // Output closed; the program may still be running (it closed its streams).
  for (;;) {
    // Checks every 5 ms until the child exits or the same deadline passes.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // A waitpid error other than EINTR returns with started true and exit_code -1.
    if (w < 0 && errno != EINTR) return r;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return r;
    }
    usleep(5000);
  }
  // A child ended by a signal leaves exit_code at -1.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

struct Child::Handle {
  // done is set once waitpid reports the child ended, so the pid is not waited on again.
  pid_t pid = -1;
  bool done = false;
};

Child::Child(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

Child::~Child() {
  // The child is not stopped: a game started by the launcher outlives it.
  // Reap it if it has already ended so no zombie is left behind.
  if (!handle_->done && handle_->pid > 0) {
    int status;
    // Non-blocking: a child still running is left alone.
    waitpid(handle_->pid, &status, WNOHANG);
  }
}

long Child::pid() const { return static_cast<long>(handle_->pid); }

bool Child::running() {
  if (handle_->done || handle_->pid <= 0) return false;
  int status;
  // 0 means still running; the pid itself or an error both count as ended.
  pid_t w = waitpid(handle_->pid, &status, WNOHANG);
  if (w == 0) return true;
  handle_->done = true;
  return false;
}

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const fs::path& cwd,
                             const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // glibc 2.29+ has addchdir_np; the launcher targets glibc systems.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto args = c_argv(argv);
  EnvBlock envp(env);
  pid_t pid = -1;
  // With no attributes the child stays in the launcher's process group and inherits its signal
  // mask.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns an errno value rather than setting errno, so rc builds the error.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  auto handle = std::make_unique<Child::Handle>();
  handle->pid = pid;
  return std::make_unique<Child>(std::move(handle));
}

bool spawn_detached(const std::vector<std::string>& argv) { return spawn_detached_envp(argv, environ); }

bool spawn_detached(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  EnvBlock envp(env);
  return spawn_detached_envp(argv, envp.data());
}

void exec_replace(const fs::path& program, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env) {
  auto args = c_argv(argv);
  EnvBlock envp(env);
  // program is the file executed, while argv, including argv[0], is passed as given; on success
  // this call never returns.
  execve(program.c_str(), args.data(), envp.data());
}

}  // namespace vintaro_launcher::proc
