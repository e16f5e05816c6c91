// Running programs on Windows.
#include "vintaro_launcher/os/proc.hpp"

#include <windows.h>

#include <system_error>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::proc {

namespace {

// The command line of argv as CreateProcessW takes it.
std::wstring command_line(const std::vector<std::string>& argv) {
  // Converts the quoted command line that windows_command_line builds from UTF-8 to the wide form
  // CreateProcessW needs.
  return platform::utf8_to_wide(windows_command_line(argv));
}

// Builds the block that CREATE_UNICODE_ENVIRONMENT expects: each "key=value" ends with a NUL and
// one more NUL closes the block, so {A:1} gives L"A=1\0\0". The std::map yields the entries in key
// order.
std::wstring env_block(const std::map<std::string, std::string>& env) {
  std::wstring block;
  for (const auto& [k, v] : env) {
    block += platform::utf8_to_wide(k) + L"=" + platform::utf8_to_wide(v);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

// Runs argv with stdout and stderr on one pipe and gathers what it writes until it exits or limit
// passes. Empty argv, or a failure to create the pipe or the process, returns a result with
// started false.
RunResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  if (argv.empty()) return r;
  // The handles are inheritable so that the child can receive the pipe's write end.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_r, out_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return r;
  // Only the write end goes to the child, so the read end is made non-inheritable.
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
  // The parent's copy of the write end is closed whether or not the process started.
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
    // Peeking first keeps ReadFile from blocking on an empty pipe, and the continue reads again
    // before the exit is checked.
    if (PeekNamedPipe(out_r, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      DWORD got = 0;
      if (ReadFile(out_r, buf, sizeof buf, &got, nullptr) && got > 0) r.out.append(buf, got);
      continue;
    }
    // Waits up to 20 ms for exit between polls of the pipe.
    if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // On timeout the process is ended with code 1, and exit_code is left unset.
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

// Owned by Child, which closes process in its destructor. done records an exit that has already
// been seen.
struct Child::Handle {
  HANDLE process = nullptr;
  long pid = -1;
  bool done = false;
};

Child::Child(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

Child::~Child() {
  if (handle_->process) CloseHandle(handle_->process);
}

long Child::pid() const { return handle_->pid; }

// Polls with a zero timeout. Once an exit is seen, done makes later calls return false without
// asking again.
bool Child::running() {
  if (handle_->done || !handle_->process) return false;
  if (WaitForSingleObject(handle_->process, 0) == WAIT_TIMEOUT) return true;
  handle_->done = true;
  return false;
}

// argv.at(0) throws std::out_of_range on an empty argv. The program is named explicitly and runs
// in cwd with only env. Failure throws system_error carrying GetLastError, and the process handle
// passes to the Child.
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const fs::path& cwd,
                             const std::map<std::string, std::string>& env) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line(argv);
  std::wstring block = env_block(env);
  std::wstring app = platform::utf8_to_wide(argv.at(0));
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      block.data(), cwd.wstring().c_str(), &si, &pi))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot start " + argv[0]);
  CloseHandle(pi.hThread);
  auto handle = std::make_unique<Child::Handle>();
  handle->pid = static_cast<long>(pi.dwProcessId);
  handle->process = pi.hProcess;
  return std::make_unique<Child>(std::move(handle));
}

// Inherits the parent's environment and gets no console. Both handles are closed at once, so only
// the start is reported.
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
  std::wstring cmd = command_line(argv);
  std::wstring block = env_block(env);
  // A console of its own, without a window (no DETACHED_PROCESS): a batch
  // script's "chcp" needs a console to switch the code page it is read in.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, block.data(), nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// Starts nothing; it only sets the last error to ERROR_NOT_SUPPORTED and returns.
void exec_replace(const fs::path&, const std::vector<std::string>&, const std::map<std::string, std::string>&) {
  // Windows replaces the launcher through its swap script instead.
  SetLastError(ERROR_NOT_SUPPORTED);
}

}  // namespace vintaro_launcher::proc
