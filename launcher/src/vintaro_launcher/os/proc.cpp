// The parts of running programs that are the same code everywhere.
#include "vintaro_launcher/os/proc.hpp"

#include <optional>

namespace vintaro_launcher::proc {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// cmd.exe does not split its command line by the C runtime's rules: after /c
// it takes the rest as one command, and when that starts with a quote it
// drops the first and the last quote of the line (unless the text is exactly
// one quoted program name without any of &<>()@^|). So a command that needs
// quoting at all goes between two pairs of quotes: cmd drops the outer pair
// and reads the inner one, inside which & ^ ( ) and spaces are plain text.
std::optional<std::string> cmd_c_line(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || ascii_lower(argv[1]) != "/c") return std::nullopt;
  // cmd by name or by its full path (the launcher names System32's own).
  const std::string prog = ascii_lower(argv[0].substr(argv[0].find_last_of("\\/") + 1));
  if (prog != "cmd" && prog != "cmd.exe") return std::nullopt;
  const std::string program = argv[0].find_first_of(" \t") == std::string::npos ? argv[0] : "\"" + argv[0] + "\"";
  const std::string& command = argv[2];
  if (!command.empty() && command.find_first_of(" \t\"&<>()@^|,;=!%'`+") == std::string::npos)
    return program + " " + argv[1] + " " + command;
  return program + " " + argv[1] + " \"\"" + command + "\"\"";
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  if (auto line = cmd_c_line(argv)) return *line;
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
