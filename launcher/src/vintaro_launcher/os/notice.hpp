// Telling the player something outside the launcher's window, for the one
// case in which the window cannot open: a launcher started from a menu has
// no terminal in which its standard error could be read.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vintaro_launcher::notice {

// How long a dialog stays up when nobody closes it.
inline constexpr int DIALOG_SECONDS = 120;

struct Command {
  std::vector<std::string> argv;    // a program looked up in PATH and its arguments, no shell
  std::chrono::milliseconds limit;  // killed when it runs longer
};

// The desktop programs tried in order to show `title` and `text`: a dialog
// (zenity), a notification (notify-send), a plain X dialog (xmessage). The
// dialogs close by themselves after DIALOG_SECONDS.
std::vector<Command> desktop_commands(const std::string& title, const std::string& text);

// When standard error reaches no terminal and a graphical session is there
// (DISPLAY or WAYLAND_DISPLAY set), shows `title` and `text` through the
// first of desktop_commands that is installed and succeeds, and returns
// true; otherwise false. Best effort: output discarded, never throws. On
// Windows it shows nothing and returns false.
bool tell_player(const std::string& title, const std::string& text);

}  // namespace vintaro_launcher::notice
