#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vintaro_launcher/os/files.hpp"

namespace vintaro_launcher::files {

std::FILE* detail::open_nofollow(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);  // only gives the descriptor back; fdopen's failure is the one to report
    errno = err;
  }
  return f;
}

bool set_executable(std::FILE* f) { return ::fchmod(::fileno(f), 0755) == 0; }

}  // namespace vintaro_launcher::files
