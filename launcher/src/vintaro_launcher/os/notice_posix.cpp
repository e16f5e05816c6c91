#include <unistd.h>

#include <cstdlib>

#include "vintaro_launcher/os/notice.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace vintaro_launcher::notice {

namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool tell_player(const std::string& title, const std::string& text) {
  if (::isatty(STDERR_FILENO)) return false;  // the message on standard error is read there
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  try {
    for (const auto& c : desktop_commands(title, text)) {
      const auto r = proc::run_capture(c.argv, c.limit);
      // zenity ends with 5 when its time ran out: the dialog was shown.
      if (r.started && !r.timed_out && (r.exit_code == 0 || (c.argv[0] == "zenity" && r.exit_code == 5)))
        return true;
    }
  } catch (const std::exception&) {
    // best effort: the message on standard error stands
  }
  return false;
}

}  // namespace vintaro_launcher::notice
