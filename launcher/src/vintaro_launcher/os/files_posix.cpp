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

std::FILE* open_append(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    errno = S_ISREG(st.st_mode) ? err : EINVAL;
    return nullptr;
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO; a regular file
  // never waits.
  ::fcntl(fd, F_SETFL, O_APPEND);
  std::FILE* f = ::fdopen(fd, "a+b");
  if (!f) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

bool set_executable(std::FILE* f) { return ::fchmod(::fileno(f), 0755) == 0; }

}  // namespace vintaro_launcher::files
