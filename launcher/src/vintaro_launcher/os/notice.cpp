#include "vintaro_launcher/os/notice.hpp"

namespace vintaro_launcher::notice {

std::vector<Command> desktop_commands(const std::string& title, const std::string& text) {
  using std::chrono::seconds;
  const std::string timeout = std::to_string(DIALOG_SECONDS);
  // A dialog may stay up for its whole time; the limit leaves it a margin.
  const auto dialog_limit = seconds(DIALOG_SECONDS + 5);
  return {
      {{"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text, "--timeout=" + timeout},
       dialog_limit},
      // Critical: the notification stays until the player dismisses it.
      {{"notify-send", "--urgency=critical", "--app-name=Vintaro Launcher", "--", title, text}, seconds(10)},
      {{"xmessage", "-center", "-timeout", timeout, "-buttons", "OK:0", title + "\n\n" + text}, dialog_limit},
  };
}

}  // namespace vintaro_launcher::notice
