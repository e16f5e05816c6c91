#include "vintaro_launcher/os/proc.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vintaro_launcher::proc {

#ifndef _WIN32

namespace {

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
  explicit EnvBlock(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) strings_.push_back(k + "=" + v);
    for (auto& e : strings_) ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
  }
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto args = c_argv(argv);
  pid_t pid = -1;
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
  close(outp[1]);
  close(errp[1]);
  if (rc != 0) {
    close(outp[0]);
    close(errp[0]);
    return r;
  }
  r.started = true;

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
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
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
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return r;
  }
  // Output closed; the program may still be running (it closed its streams).
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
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
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

Child::~Child() {
  // The child is not stopped: a game started by the launcher outlives it.
  // Reap it if it has already ended so no zombie is left behind.
  if (!done_ && pid_ > 0) {
    int status;
    waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  }
}

bool Child::running() {
  if (done_ || pid_ <= 0) return false;
  int status;
  pid_t w = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (w == 0) return true;
  done_ = true;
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
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  auto c = std::make_unique<Child>();
  c->pid_ = pid;
  return c;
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
  execve(program.c_str(), args.data(), envp.data());
}

#else  // _WIN32

namespace {

// Quotes one argument by the rules the Microsoft C runtime uses to split a
// command line back into arguments.
std::wstring quote_arg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(c);
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out.push_back(c);
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd.push_back(L' ');
    cmd += quote_arg(fs::path(a).wstring());
  }
  return cmd;
}

std::wstring env_block(const std::map<std::string, std::string>& env) {
  std::wstring block;
  for (const auto& [k, v] : env) {
    block += fs::path(k).wstring() + L"=" + fs::path(v).wstring();
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

RunResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  if (argv.empty()) return r;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_r, out_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return r;
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_w;
  si.hStdError = out_w;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line(argv);
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &si, &pi);
  CloseHandle(out_w);
  if (!ok) {
    CloseHandle(out_r);
    return r;
  }
  r.started = true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (PeekNamedPipe(out_r, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      DWORD got = 0;
      if (ReadFile(out_r, buf, sizeof buf, &got, nullptr) && got > 0) r.out.append(buf, got);
      continue;
    }
    if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      TerminateProcess(pi.hProcess, 1);
      break;
    }
  }
  DWORD code = 0;
  if (!r.timed_out && GetExitCodeProcess(pi.hProcess, &code)) r.exit_code = static_cast<int>(code);
  CloseHandle(out_r);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return r;
}

Child::~Child() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

bool Child::running() {
  if (done_ || !handle_) return false;
  if (WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT) return true;
  done_ = true;
  return false;
}

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const fs::path& cwd,
                             const std::map<std::string, std::string>& env) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line(argv);
  std::wstring block = env_block(env);
  std::wstring app = fs::path(argv.at(0)).wstring();
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      block.data(), cwd.wstring().c_str(), &si, &pi))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot start " + argv[0]);
  CloseHandle(pi.hThread);
  auto c = std::make_unique<Child>();
  c->pid_ = static_cast<long>(pi.dwProcessId);
  c->handle_ = pi.hProcess;
  return c;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line(argv);
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool spawn_detached(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) return false;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = fs::path(windows_command_line(argv)).wstring();
  std::wstring block = env_block(env);
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, block.data(), nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

void exec_replace(const fs::path&, const std::vector<std::string>&, const std::map<std::string, std::string>&) {
  // Windows replaces the launcher through its swap script instead.
  SetLastError(ERROR_NOT_SUPPORTED);
}

#endif

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd.push_back(' ');
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      cmd += a;
      continue;
    }
    cmd.push_back('"');
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        cmd.append(backslashes * 2 + 1, '\\');
        cmd.push_back(c);
        backslashes = 0;
      } else {
        cmd.append(backslashes, '\\');
        cmd.push_back(c);
        backslashes = 0;
      }
    }
    cmd.append(backslashes * 2, '\\');
    cmd.push_back('"');
  }
  return cmd;
}

}  // namespace vintaro_launcher::proc
