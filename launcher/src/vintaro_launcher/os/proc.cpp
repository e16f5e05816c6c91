// The parts of running programs that are the same code everywhere.
#include "vintaro_launcher/os/proc.hpp"

namespace vintaro_launcher::proc {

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
