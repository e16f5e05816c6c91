// Running other programs. Every program is started with an argument vector,
// never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vintaro_launcher::proc {

namespace fs = std::filesystem;

struct RunResult {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed after the time limit
  int exit_code = -1;      // valid when started, not timed out, and exited normally
  std::string out;         // captured standard output
  std::string err;         // captured standard error
};

// Runs argv[0] (looked up in PATH) with the given arguments, standard input
// from the null device, both output streams captured. A program still running
// after `limit` is killed (its whole process group).
RunResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A started child process that is watched without blocking.
class Child {
 public:
  // What the system needs to watch the process (defined per platform).
  struct Handle;
  explicit Child(std::unique_ptr<Handle> handle);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  // True while the process has not ended. Never blocks; reaps the child once it ended.
  bool running();
  long pid() const;

 private:
  std::unique_ptr<Handle> handle_;
};

// Starts argv[0] (an explicit path or a name looked up in PATH) in `cwd` with
// exactly the environment `env`. Throws std::system_error when it cannot start.
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const fs::path& cwd,
                             const std::map<std::string, std::string>& env);

// Starts a program detached from this process (own session, no inherited
// handles, standard streams on the null device) and does not wait for it.
// Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);
// The same with exactly the environment `env` instead of this process's.
bool spawn_detached(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// The command line that Windows programs split back into `argv` by the rules
// of the Microsoft C runtime (pure text, available on every platform). The
// one exception is `cmd /c <command>`, which cmd.exe reads by rules of its
// own: the command is written so that cmd runs it as one quoted path.
std::string windows_command_line(const std::vector<std::string>& argv);

// Replaces the current process image (POSIX only). Returns only on failure,
// with errno describing it.
void exec_replace(const fs::path& program, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env);

}  // namespace vintaro_launcher::proc
