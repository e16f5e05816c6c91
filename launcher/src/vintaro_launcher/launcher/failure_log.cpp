#include "vintaro_launcher/launcher/failure_log.hpp"

#include <ctime>
#include <fstream>
#include <ios>
#include <mutex>
#include <system_error>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/net/errors.hpp"

namespace vintaro_launcher::failure_log {

namespace {

std::mutex g_write_mu;  // one writer at a time, so lines never interleave

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Characters that end a URL inside a message.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '(' || c == ')' || c == '[' || c == ']';
}

}  // namespace

fs::path log_path_for(platform::Os os, const paths::EnvLookup& env, const std::string& home,
                      const paths::KnownFolderLookup& known) {
  if (os == platform::Os::windows)
    return platform::path_from_utf8(
        paths::join_for(os, {platform::path_to_utf8(paths::app_data_dir_for(os, env, home, known)), "launcher.log"}));
  auto state = env("XDG_STATE_HOME");
  std::string base = state && !state->empty() ? *state : paths::join_for(os, {home, ".local", "state"});
  return paths::join_for(os, {base, "vintaro", "launcher.log"});
}

fs::path log_path() {
  return log_path_for(platform::host_os(), paths::getenv_opt, platform::path_to_utf8(paths::home_dir()),
                      platform::known_folder);
}

std::string kind_of(const std::exception& e) {
  if (auto* f = dynamic_cast<const net::Failure*>(&e)) return net::kind_name(f->kind());
  if (dynamic_cast<const std::system_error*>(&e) || dynamic_cast<const std::ios_base::failure*>(&e)) return "io";
  return "error";
}

std::string scrub(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::size_t scheme = mark;
    while (scheme > i && is_scheme_char(text[scheme - 1])) --scheme;
    std::size_t end = mark + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(i, mark + 3 - i));
    if (scheme == mark) {  // no scheme: not a URL
      i = mark + 3;
      continue;
    }
    std::string_view rest = text.substr(mark + 3, end - mark - 3);
    // Everything up to the last "@" before the path is user information,
    // even where a "?" or "#" in it would make the URL malformed.
    std::size_t at = rest.substr(0, rest.find('/')).rfind('@');
    std::size_t from = at == std::string_view::npos ? 0 : at + 1;
    std::size_t cut = rest.find_first_of("?#", from);
    out.append(rest.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    i = end;
  }
  // A server's words (a Location, a status text) are part of many messages.
  return textutil::visible(out);
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view kind, std::string_view where,
                        std::string_view detail) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::tm tm = platform::utc_time(t);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line(stamp, n);
  line += ' ';
  line += kind;
  line += ' ';
  line += where;
  line += ": ";
  line += scrub(detail);
  line += '\n';
  return line;
}

void append(const fs::path& file, std::string_view line) noexcept {
  try {
    std::lock_guard lock(g_write_mu);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    auto size = fs::file_size(file, ec);
    if (!ec && size + line.size() > MAX_BYTES) {
      fs::path older = file;
      older += ".1";
      fs::rename(file, older, ec);
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  } catch (...) {
    // The log is where failures would be told; one it cannot take is dropped.
  }
}

void record(std::string_view where, const std::exception& e) noexcept {
  try {
    append(log_path(), format_line(std::chrono::system_clock::now(), kind_of(e), where, e.what()));
  } catch (...) {
    // As in append: the log is best effort.
  }
}

void note(std::string_view where, std::string_view text) noexcept {
  try {
    append(log_path(), format_line(std::chrono::system_clock::now(), "note", where, text));
  } catch (...) {
    // As in append: the log is best effort.
  }
}

}  // namespace vintaro_launcher::failure_log
