#include <cerrno>
#include <cstdio>
#include <system_error>

#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::files {

// A symbolic link on Windows needs a privilege or developer mode; open_fresh
// removed any that stood at p, and the open below makes a plain file.
std::FILE* detail::open_nofollow(const fs::path& p) { return platform::fopen_path(p, "wb"); }

std::FILE* open_append(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) {
    errno = ENOENT;
    return nullptr;
  }
  return platform::fopen_path(p, "a+b");
}

bool set_executable(std::FILE*) { return true; }

}  // namespace vintaro_launcher::files
