/*
 * Reads what a starting server reports: a whole file's bytes, and its port, taken from the port
 * file when one is set and otherwise from the first "port <n>" in its output.
 */
#include "support/local_server.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

namespace vtest {

std::string server_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int reported_port(const ServerLaunch& launch) {
  if (launch.port_file) {
    std::error_code ec;
    if (!fs::exists(*launch.port_file, ec)) return 0;
    const std::string text = server_file_text(*launch.port_file);
    // A port file that exists but is still empty gives 0, so callers keep polling.
    return text.empty() ? 0 : std::stoi(text);
  }
  static const std::regex port_re("port ([0-9]+)");
  const std::string text = server_file_text(launch.output);
  std::smatch m;
  return std::regex_search(text, m, port_re) ? std::stoi(m[1]) : 0;
}

}  // namespace vtest
