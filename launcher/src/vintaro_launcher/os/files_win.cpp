#include <cstdio>

#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::files {

// A symbolic link on Windows needs a privilege or developer mode; open_fresh
// removed any that stood at p, and the open below makes a plain file.
std::FILE* detail::open_nofollow(const fs::path& p) { return platform::fopen_path(p, "wb"); }

bool set_executable(std::FILE*) { return true; }

}  // namespace vintaro_launcher::files
