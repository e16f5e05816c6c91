#include "vintaro_launcher/launcher/version.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>

#include "vintaro_launcher/launcher/paths.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/launcher/runmode.hpp"
#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::version {

namespace fs = std::filesystem;

namespace {

constexpr auto GIT_LIMIT = std::chrono::seconds(5);

// The trimmed text, or nullopt when it is not UTF-8 or blank.
std::optional<std::string> trimmed(const std::string& text) {
  if (!textutil::is_valid_utf8(text)) return std::nullopt;
  std::string t = textutil::strip(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The trimmed UTF-8 text of a regular file, or nullopt when it is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read_trimmed(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto read = files::try_read(p);
  if (!read) return std::nullopt;
  return trimmed(*read);
}

// A version file packed into this executable, as read from the executable.
std::optional<std::string> packed_trimmed(const char* name) {
  if (auto text = runmode::packed_file(name)) return trimmed(*text);
  return std::nullopt;
}

}  // namespace

std::string trim(const std::string& s) { return textutil::strip(s); }

fs::path _launcher_root() { return runmode::launcher_root(); }

std::optional<std::string> _read_baked() {
  if (auto v = packed_trimmed("launcher_version.txt")) return v;
  return read_trimmed(_launcher_root() / "launcher_version.txt");
}

std::string _read_base() {
  if (auto v = packed_trimmed("VERSION")) return *v;
  std::vector<fs::path> candidates;
  candidates.push_back(runmode::module_dir() / "VERSION");
  candidates.push_back(_launcher_root() / "VERSION");
  for (const auto& c : candidates)
    if (auto v = read_trimmed(c)) return *v;
  return "0.0";
}

std::optional<std::string> _git_launcher_commits() {
  fs::path root = _launcher_root();
  auto r = proc::run_capture({"git", "-C", platform::path_to_utf8(root.parent_path()), "rev-list", "--count", "HEAD",
                              "--", platform::path_to_utf8(root.filename())},
                             GIT_LIMIT);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  if (!textutil::is_valid_utf8(r.out)) return std::nullopt;
  std::string t = textutil::strip(r.out);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  return t;
}

namespace {

std::optional<std::string> from_environment() {
  if (auto env = paths::getenv_opt("VINTARO_LAUNCHER_VERSION")) {
    std::string t = textutil::strip(*env);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// The version when it is at hand without asking git: the packaged
// launcher's baked file, then the environment.
std::optional<std::string> at_hand() {
  if (runmode::is_packaged())
    if (auto v = _read_baked()) return v;
  return from_environment();
}

}  // namespace

std::string compute_version() {
  if (auto v = from_environment()) return *v;
  return _read_base() + "." + _git_launcher_commits().value_or("0");
}

std::string _resolve() {
  if (runmode::is_packaged())
    if (auto v = _read_baked()) return *v;
  return compute_version();
}

namespace {

// The resolution started by start_resolving(), when a thread could be had.
std::shared_future<std::string>& resolving() {
  static std::shared_future<std::string> f;
  return f;
}
std::once_flag g_started;

}  // namespace

// Only asking git takes long enough to be worth a thread. A version at hand
// is taken on the spot: a thread started this early makes the process
// multi-threaded before Tk opens the display, and from then on every
// character Xlib reads from its locale files goes through a locked stream.
void start_resolving() {
  std::call_once(g_started, [] {
    try {
      if (auto v = at_hand()) {
        std::promise<std::string> ready;
        ready.set_value(std::move(*v));
        resolving() = ready.get_future().share();
        return;
      }
    } catch (const std::exception&) {
      // read again below, where a failure reaches the first use
    }
    try {
      resolving() = std::async(std::launch::async, _resolve).share();
    } catch (const std::system_error&) {
      // No thread to be had: the first use resolves it.
    }
  });
}

const std::string& launcher_version() {
  static const std::string v = [] {
    start_resolving();
    return resolving().valid() ? resolving().get() : _resolve();
  }();
  return v;
}

}  // namespace vintaro_launcher::version
